/*
 * Maps each byte's high then low four bits to a digit, giving two characters per byte.
 */
#include "base/hex.h"

namespace pellora {

std::string to_lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

}  // namespace pellora
