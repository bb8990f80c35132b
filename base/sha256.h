// SHA-256 over OpenSSL's libcrypto, one-shot and incremental.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pellora {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> bytes);

// Incremental digest; update() may be called any number of times before finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> bytes);
  Sha256Digest finish();

 private:
  void* ctx_;
};

}  // namespace pellora
