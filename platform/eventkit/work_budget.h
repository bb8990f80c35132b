// The work one calendar file (and one listing of the store) may cost, counted in units instead of measured
// in time.
//
// A file from someone else can ask for any amount of parsing and recurrence stepping, so reading one is
// bounded; counting units of work (lines parsed, days looked at, occurrences taken) rather than CPU time
// makes the bound the same on any machine under any load: the same file always lists the same events. Each
// kind of work is weighed so that a unit stays below half a microsecond on a machine of today (see
// ics_reader.h). (A time zone's running rules cost at most a few years worked out per instant asked for:
// years the rule skips are passed over by their kind.)
#pragma once

#include <cstdint>

namespace pellora::platform::eventkit {

class WorkBudget {
 public:
  explicit WorkBudget(uint64_t units) : left_(units), limit_(units) {}

  // Takes `units` of work. False when the budget cannot cover them; from then on it stays spent and
  // every further charge fails, so that a caller deep in a loop and one above it agree.
  bool charge(uint64_t units = 1) {
    if (spent_ || units > left_) {
      spent_ = true;
      left_ = 0;
      return false;
    }
    left_ -= units;
    return true;
  }

  bool spent() const { return spent_; }
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return limit_ - left_; }

 private:
  uint64_t left_;
  uint64_t limit_;
  bool spent_ = false;
};

}  // namespace pellora::platform::eventkit
