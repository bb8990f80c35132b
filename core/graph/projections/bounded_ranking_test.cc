/*
 * Feeds a string stream through BoundedRanking and checks the rows kept at limits of 3, 1, 20 and
 * 0.
 */
#include "core/graph/projections/bounded_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::graph {
namespace {

// Keeps the largest values, ties after the rows already kept.
std::vector<std::string> best(uint64_t limit, const std::vector<std::string>& stream) {
  BoundedRanking<std::string> kept(limit);
  for (const std::string& value : stream) {
    // `k >= value` holds for a prefix of the descending list, so a new value goes after every kept
    // value that is not smaller, equal ones included.
    kept.insert_at(kept.partition_point(0, [&](const std::string& k) { return k >= value; }),
                   value);
    EXPECT_LE(kept.size(), limit);
  }
  return std::move(kept).take();
}

TEST(BoundedRankingTest, KeepsTheBestRowsInOrderAcrossEvictions) {
  const std::vector<std::string> stream = {"d", "a", "f", "b", "g", "c", "e", "h", "a", "z"};
  // Each later row is either dropped at once or pushes the current last row out.
  EXPECT_EQ(best(3, stream), (std::vector<std::string>{"z", "h", "g"}));
  EXPECT_EQ(best(1, stream), (std::vector<std::string>{"z"}));
  EXPECT_EQ(best(20, stream),
            (std::vector<std::string>{"z", "h", "g", "f", "e", "d", "c", "b", "a", "a"}));
  EXPECT_TRUE(best(0, stream).empty());
}

}  // namespace
}  // namespace pellora::graph
