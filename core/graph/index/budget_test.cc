/*
 * Tests the budget charges through one table of cases, each run against a plain uint64_t counter;
 * small wrappers give every charge the same signature by copying the counter into
 * ProjectionCounters and back, so the table also sees what a failing charge stored. The deadline
 * tests use ManualMonotonicClock to put the clock one nanosecond before the deadline and then
 * exactly on it. They check that the deadline is judged before any other budget and leaves the
 * counters untouched. The last tests check the 120-second deadline with its saturation, and that
 * monotonic_now reads the system clock again once the manual clock is gone.
 */
#include "core/graph/index/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/graph/index/manual_clock.h"

namespace pellora::graph {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The largest counter value, used to make the next charge overflow.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One charge against a counter that starts at `before`; `after` is the counter afterwards.
struct ChargeCase {
  const char* name;
  // All four wrappers below share this signature, so one table can mix charges with and without a
  // counter.
  std::function<GraphStatus(uint64_t& counter, uint64_t amount)> charge;
  uint64_t before;
  uint64_t amount;
  const char* error;  // nullptr: passes
  // Expected counter value after the charge, checked for passing and failing cases alike.
  uint64_t after;
};

// A deadline at the largest instant is never reached by the clock, so only the item total decides
// the outcome.
GraphStatus items(uint64_t& counter, uint64_t amount) {
  ProjectionCounters counters{counter, 0};
  GraphStatus status = charge_projection_items(counters, amount, MonotonicInstant::max());
  counter = counters.items;
  return status;
}

// Same as items, for the entity-text total; the field cap is still checked before the total.
GraphStatus entity(uint64_t& counter, uint64_t amount) {
  ProjectionCounters counters{0, counter};
  GraphStatus status = charge_entity_string(counters, amount, MonotonicInstant::max());
  counter = counters.entity_string_bytes;
  return status;
}

GraphStatus retained(uint64_t& counter, uint64_t amount) {
  return charge_retained_bytes(counter, amount);
}

// The field cap has no counter, so its cases give 0 before and after.
GraphStatus field(uint64_t& /*counter*/, uint64_t amount) { return check_entity_field_len(amount); }

TEST(BudgetTest, ChargesPassAtTheirLimitAndFailOneBeyondWithTheirText) {
  // Worked cases: "items over limit" stores 1000000 + 1 = 1000001, which is above
  // MAX_PROJECTION_ITEMS, so it fails and the counter stays 1000001. "items overflow" adds 2 to
  // kMax - 1, which overflows, so the counter keeps kMax - 1. "entity field checked before total"
  // fails on 4097 > 4096 while the total stays 0.
  const ChargeCase cases[] = {
      {"field at cap", field, 0, 4096, nullptr, 0},
      {"field over cap", field, 0, 4097, "graph entity field budget exceeded", 0},
      {"items to limit", items, 999999, 1, nullptr, 1000000},
      {"items over limit", items, 1000000, 1, "graph projection item budget exceeded", 1000001},
      {"zero items at limit", items, 1000000, 0, nullptr, 1000000},
      {"items overflow", items, kMax - 1, 2, "graph projection item budget overflowed", kMax - 1},
      {"entity to limit", entity, 16777216 - 4096, 4096, nullptr, 16777216},
      {"entity over limit", entity, 16777216, 1, "graph entity-string budget exceeded", 16777217},
      {"entity field checked before total", entity, 0, 4097, "graph entity field budget exceeded",
       0},
      {"entity overflow", entity, kMax, 1, "graph entity-string budget overflowed", kMax},
      {"retained to limit", retained, 0, 16777216, nullptr, 16777216},
      {"retained over limit", retained, 16777216, 1, "graph query retained-byte budget exceeded",
       16777217},
      {"retained overflow", retained, 1, kMax, "graph query retained-byte budget overflowed", 1},
  };
  for (const ChargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t counter = c.before;
    GraphStatus status = c.charge(counter, c.amount);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(status.error().is_io());
      // Every budget failure in the table has kind kOther; only the deadline failure of
      // charge_projection_items is kTimedOut.
      EXPECT_EQ(status.error().io_kind(), IoErrorKind::kOther);
      EXPECT_EQ(status.error().message(), c.error);
    }
    // A total above its limit is stored even though the charge fails; an overflowing charge stores
    // nothing.
    EXPECT_EQ(counter, c.after);
  }
}

TEST(BudgetTest, NamedErrorsCarryTheirTexts) {
  EXPECT_EQ(corpus_budget_exhausted().message(),
            "graph corpus resource budget or deadline exceeded");
  EXPECT_EQ(item_budget_overflowed().message(), "graph projection item budget overflowed");
  EXPECT_EQ(entity_string_budget_overflowed().message(), "graph entity-string budget overflowed");
  EXPECT_EQ(retained_byte_budget_overflowed().message(),
            "graph query retained-byte budget overflowed");
}

TEST(BudgetTest, DeadlineIsCheckedFirstAndCountsAsPassedWhenReached) {
  ManualMonotonicClock clock;
  const MonotonicInstant deadline = clock.now() + seconds(5);

  // One nanosecond early, every charge passes and the progress handler lets the statement run.
  clock.set(deadline - nanoseconds(1));
  ProjectionCounters counters;
  EXPECT_TRUE(charge_projection_items(counters, 1, deadline).ok());
  EXPECT_TRUE(charge_entity_string(counters, 1, deadline).ok());
  EXPECT_FALSE(graph_progress_handler(deadline));

  clock.set(deadline);
  // Even a charge of nothing, or one that would also break another budget, reports the deadline.
  counters = ProjectionCounters{kMax, kMax};
  // A charge of zero, against counters that any nonzero charge would overflow, still fails on the
  // deadline, with kind kTimedOut.
  GraphStatus items_status = charge_projection_items(counters, 0, deadline);
  ASSERT_FALSE(items_status.ok());
  EXPECT_EQ(items_status.error().io_kind(), IoErrorKind::kTimedOut);
  EXPECT_EQ(items_status.error().message(), "graph projection deadline elapsed");
  items_status = charge_projection_items(counters, 5, deadline);
  EXPECT_EQ(items_status.error().message(), "graph projection deadline elapsed");

  // The entity charge reports the deadline as corpus_budget_exhausted with kind kOther, and for
  // 4097 bytes the deadline wins over the field cap.
  for (uint64_t length : {uint64_t{0}, uint64_t{4097}}) {
    GraphStatus entity_status = charge_entity_string(counters, length, deadline);
    ASSERT_FALSE(entity_status.ok());
    EXPECT_EQ(entity_status.error().io_kind(), IoErrorKind::kOther);
    EXPECT_EQ(entity_status.error().message(),
              "graph corpus resource budget or deadline exceeded");
  }
  // The deadline check returns before check_total, so neither counter moved.
  EXPECT_EQ(counters.items, kMax);
  EXPECT_EQ(counters.entity_string_bytes, kMax);
  // On the deadline itself the handler answers true, which interrupts the running statement.
  EXPECT_TRUE(graph_progress_handler(deadline));
}

TEST(BudgetTest, NewBudgetEndsTwoMinutesFromNowAndSaturates) {
  ManualMonotonicClock clock;
  EXPECT_EQ(new_corpus_budget().deadline, clock.now() + seconds(120));
  clock.advance(seconds(7));
  EXPECT_EQ(deadline_from_now(), clock.now() + seconds(120));

  // Adding 120 seconds here would pass the largest instant, so deadline_from_now returns that
  // instant instead.
  clock.set(MonotonicInstant::max() - seconds(1));
  EXPECT_EQ(deadline_from_now(), MonotonicInstant::max());
}

TEST(BudgetTest, SystemClockIsBackAfterTheManualOne) {
  { ManualMonotonicClock clock; }
  const auto before = std::chrono::steady_clock::now();
  const MonotonicInstant now = monotonic_now();
  // Lying between two steady_clock readings shows that monotonic_now reads the system clock.
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace pellora::graph
