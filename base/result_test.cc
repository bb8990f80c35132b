/*
 * Tests that a Result holds a value or a message, that PELLORA_RETURN_IF_ERROR hands an inner
 * failure up, and that a dereferenced temporary result survives a range-for loop.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora {
namespace {

TEST(ResultTest, HoldsValueOrMessage) {
  Result<std::string> ok(std::string("x"));
  Result<std::string> bad(make_error("boom"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
  auto fails = []() -> Status {
    // The failed Result<int> leaves through take_error as a plain Error, which Status accepts
    // through its constructor from E, so the lambda's error reads "inner".
    PELLORA_RETURN_IF_ERROR(Result<int>(make_error("inner")));
    return Status::success();
  };
  EXPECT_EQ(fails().error(), "inner");
}

TEST(ResultTest, DereferencedTemporaryOutlivesTheResult) {
  auto make = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"}); };
  std::string joined;
  for (const auto& s : *make()) joined += s;
  EXPECT_EQ(joined, "ab");
}

}  // namespace
}  // namespace pellora
