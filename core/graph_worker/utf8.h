// Strict UTF-8 check for the texts the graph worker takes in and hands out: no overlong forms, no
// surrogate code points, nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pellora::graph_worker {

bool is_valid_utf8(std::span<const uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

}  // namespace pellora::graph_worker
