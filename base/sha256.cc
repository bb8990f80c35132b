/*
 * Incremental SHA-256 over an OpenSSL digest context held as an untyped pointer. failed_ is
 * sticky: once making, updating or finishing the context fails, later updates do nothing and
 * finish returns nothing. The one-shot helpers run a single update through the class.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace pellora {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const uint8_t> bytes) {
  // An empty span may carry a null pointer; nothing is added, so OpenSSL is not asked.
  if (failed_ || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  if (failed_) return std::nullopt;
  Sha256Digest out{};
  unsigned int len = 0;
  // Success also needs exactly 32 bytes, the size of Sha256Digest; any other reported length
  // counts as failure.
  failed_ = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size();
  if (failed_) return std::nullopt;
  return out;
}

std::optional<Sha256Digest> sha256(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256_or_throw(std::span<const uint8_t> bytes) {
  std::optional<Sha256Digest> digest = sha256(bytes);
  // A digest that could not be made is reported as std::bad_alloc.
  if (!digest) throw std::bad_alloc();
  return *digest;
}

}  // namespace pellora
