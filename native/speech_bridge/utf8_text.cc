#include "native/speech_bridge/utf8_text.h"

#include <cstdint>

namespace pellora::speech_bridge {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// For a lead byte: the sequence length and the range its second byte must lie in (the ranges that
// exclude overlong forms, surrogates and code points above U+10FFFF). Length 0: not a lead byte.
struct Lead {
  size_t length;
  uint8_t low;
  uint8_t high;
};

Lead lead_of(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    size_t good = 1;  // bytes of the sequence that are well-formed so far
    while (good < lead.length && i + good < bytes.size()) {
      const auto c = static_cast<uint8_t>(bytes[i + good]);
      const uint8_t low = good == 1 ? lead.low : 0x80;
      const uint8_t high = good == 1 ? lead.high : 0xBF;
      if (c < low || c > high) break;
      ++good;
    }
    if (good == lead.length) {
      out.append(bytes.substr(i, good));
    } else {
      out += REPLACEMENT;
    }
    i += good;
  }
  return out;
}

}  // namespace pellora::speech_bridge
