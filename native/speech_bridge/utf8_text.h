// Text from C strings the bridge did not write.
#pragma once

#include <string>
#include <string_view>

namespace pellora::speech_bridge {

// The bytes as UTF-8 text, with every ill-formed sequence replaced by U+FFFD: one replacement per
// maximal prefix of a well-formed sequence, and one per byte that cannot start one (the practice
// Unicode recommends, so "\xE2\x82" is one U+FFFD but "\xC0\x80" is two).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace pellora::speech_bridge
