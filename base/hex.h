// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pellora {

// Two lower-case hexadecimal digits per byte.
std::string to_lower_hex(std::span<const uint8_t> bytes);

}  // namespace pellora
