/*
 * Holds the process nonce in a write-once cell, where an atomic state gates both writing and
 * reading the bytes.
 */
#include "core/worker_service/service_nonce.h"

namespace pellora::worker_service {

ServiceNonceCell SERVICE_NONCE;

bool ServiceNonceCell::set(const ServiceNonce& nonce) {
  int expected = EMPTY;
  if (!state_.compare_exchange_strong(expected, WRITING, std::memory_order_acq_rel)) return false;
  bytes_ = nonce;
  // The release store pairs with the acquire load in get, so a reader that sees SET also sees
  // every byte.
  state_.store(SET, std::memory_order_release);
  return true;
}

std::optional<ServiceNonce> ServiceNonceCell::get() const {
  if (state_.load(std::memory_order_acquire) != SET) return std::nullopt;
  return bytes_;
}

}  // namespace pellora::worker_service
