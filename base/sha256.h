// SHA-256 over OpenSSL's libcrypto, one-shot and incremental.
//
// OpenSSL allocates a context for every digest, and that allocation may fail near the address-space
// ceiling; a digest that could not be made is reported as nothing, never as a digest and never by
// ending the process. Whoever needs the digest decides what the failure means.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace pellora {

using Sha256Digest = std::array<uint8_t, 32>;

// Nothing when OpenSSL could not make the digest (it ran out of memory).
std::optional<Sha256Digest> sha256(std::span<const uint8_t> bytes);

// The digest, or std::bad_alloc when OpenSSL could not make it: for code whose allocation failures
// all leave as std::bad_alloc.
Sha256Digest sha256_or_throw(std::span<const uint8_t> bytes);

// Incremental digest; update() may be called any number of times before finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> bytes);
  // Nothing when any step failed, the making of the context included.
  std::optional<Sha256Digest> finish();

 private:
  void* ctx_;
  bool failed_ = false;
};

}  // namespace pellora
