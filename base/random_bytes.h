// Random bytes from the kernel's secure source, getrandom(2).
#pragma once

#include <cstdint>
#include <span>

namespace pellora {

// Fills `bytes`, or returns false (errno set) when the kernel hands out none. Without flags getrandom blocks
// until the kernel's pool is seeded, so the bytes are never weak; interrupted and short reads are resumed.
bool fill_random_bytes(std::span<uint8_t> bytes);

}  // namespace pellora
