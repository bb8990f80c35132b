// Helpers shared by the markdown module's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/markdown/frontmatter.h"

namespace pellora::markdown::testing {

// The three required keys, so that a test can add only the keys it is about.
inline constexpr std::string_view REQUIRED_KEYS = "title: T\ntype: meeting\ndate: 2024-05-01T10:00:00Z\n";

inline Result<Frontmatter> parse_with_required(std::string_view extra) {
  std::string text(REQUIRED_KEYS);
  text += extra;
  return parse_frontmatter(text);
}

// The failure message of a read that must fail, or a marker when it did not.
inline std::string failure_of(const Result<Frontmatter>& result) {
  return result.ok() ? std::string("<read succeeded>") : result.error();
}

// Runs a test in a named time zone and restores the previous TZ afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace pellora::markdown::testing
