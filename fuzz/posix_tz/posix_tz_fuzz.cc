// Asserts: a TZ rule's offset at an instant is below 26 hours and among that wall-clock time's offsets.
//
// In full: a POSIX TZ string that parses (alone, or as the footer of a TZif file) gives at every instant an offset
// less than 26 hours from UTC, and the wall-clock time of each instant has that offset among its one or two offsets,
// listed without repeats with the earlier instant first.
//
// Input: a TZif file (starting "TZif"), or a TZ string followed by a NUL and eight bytes that pick the
// instant to look at (any second of the years 1 to 9999); without those bytes, a hash of the input picks it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/markdown/posix_tz.h"
#include "fuzz/common/fuzz_check.h"

namespace {

using pellora::markdown::PosixTimeZone;

// 0001-01-01 and 9999-12-31 23:59:59 UTC.
constexpr int64_t FIRST_SECOND = -62'135'596'800;
constexpr int64_t LAST_SECOND = 253'402'300'799;
// POSIX allows offsets of up to 24:59:59 either way, and daylight time is an hour ahead of standard time
// by default: below 26 hours.
constexpr int32_t OFFSET_BOUND = 26 * 3600;


void look_at(const PosixTimeZone& zone, int64_t instant) {
  const int32_t offset = zone.offset_at(instant);
  check(offset > -OFFSET_BOUND && offset < OFFSET_BOUND);
  const PosixTimeZone::LocalOffsets local = zone.offsets_for_local(instant + offset);
  check(local.count >= 1 && local.count <= (zone.has_daylight_saving() ? 2 : 1));
  check(local.offsets[0] == offset || (local.count == 2 && local.offsets[1] == offset));
  if (local.count == 2) check(local.offsets[0] > local.offsets[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input;
  uint64_t pick = 0;
  if (input.starts_with("TZif")) {
    text = pellora::markdown::tzif_footer(input);
  } else if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    text = input.substr(0, nul);
    std::memcpy(&pick, input.data() + nul + 1, std::min<size_t>(8, size - nul - 1));
  }
  const std::optional<PosixTimeZone> zone = PosixTimeZone::parse(text);
  if (!zone) return 0;
  // No instant given (a TZif file, or a text alone): one drawn from the input itself, so that these
  // inputs reach every year too, leap years and their 29 Februaries among them.
  if (pick == 0) {
    pick = 0xcbf29ce484222325ULL;
    for (const char c : input) pick = (pick ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
  }
  const int64_t instant = FIRST_SECOND + static_cast<int64_t>(pick % static_cast<uint64_t>(LAST_SECOND - FIRST_SECOND));
  look_at(*zone, instant);
  // The instants around this year's two switches, where a wrong year or rule shows.
  for (int64_t day = -400; day <= 400; day += 37) {
    const int64_t at = instant + day * 86'400;
    if (at >= FIRST_SECOND + 2 * 86'400 && at <= LAST_SECOND - 2 * 86'400) look_at(*zone, at);
  }
  return 0;
}
