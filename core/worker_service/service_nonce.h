// The 16 random bytes that identify one worker process to its client: every reply carries them and
// every message after "begin" must carry them back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace pellora::worker_service {

inline constexpr size_t SERVICE_NONCE_BYTES = 16;
using ServiceNonce = std::array<uint8_t, SERVICE_NONCE_BYTES>;

// A cell written at most once. Readers on any thread see either nothing or the complete bytes.
class ServiceNonceCell {
 public:
  constexpr ServiceNonceCell() = default;
  ServiceNonceCell(const ServiceNonceCell&) = delete;
  ServiceNonceCell& operator=(const ServiceNonceCell&) = delete;

  // Stores the bytes when the cell is empty and returns true; returns false, changing nothing, when a
  // value is already set (or being set by another thread).
  bool set(const ServiceNonce& nonce);
  // The stored bytes, or nothing before set has completed.
  std::optional<ServiceNonce> get() const;

 private:
  enum : int { EMPTY, WRITING, SET };
  std::atomic<int> state_{EMPTY};
  ServiceNonce bytes_{};
};

// The process's nonce: set once by the start sequence before the service runtime runs.
extern ServiceNonceCell SERVICE_NONCE;

}  // namespace pellora::worker_service
