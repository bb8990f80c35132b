/*
 * Checks that each exported slot holds exactly its marker followed by forty '0' digits, and that
 * its length matches the header constant.
 */
#include "core/code_directory_slots/code_directory_slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pellora::code_directory_slots {
namespace {

TEST(CodeDirectorySlots, EachSlotIsItsMarkerAndFortyZeroDigits) {
  struct Case {
    const char* slot;
    const char* marker;
    size_t length;
  };
  const Case cases[] = {
      {EMBEDDED_GRAPH_WORKER_CDHASH, "PELLORA_GRAPH_WORKER_CDHASH_V1=", EMBEDDED_GRAPH_WORKER_CDHASH_LENGTH},
      {EMBEDDED_APPLE_SPEECH_WORKER_CDHASH, "PELLORA_APPLE_SPEECH_WORKER_CDHASH_V1=",
       EMBEDDED_APPLE_SPEECH_WORKER_CDHASH_LENGTH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(c.slot), c.marker + std::string(40, '0'));
    // strlen stops at the first NUL, so this also catches a slot whose text is shorter than its
    // array.
    EXPECT_EQ(std::strlen(c.slot), c.length) << c.marker;
  }
}

}  // namespace
}  // namespace pellora::code_directory_slots
