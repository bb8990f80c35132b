// The best `limit` rows of a scan, kept in order while the scan runs.
//
// A row is placed at the position its caller found by binary search; one at or beyond the limit
// is dropped at once, and once the list grows past the limit its last row is dropped. Rows stay
// where they were stored and only their positions move, so an insertion near the top of a long
// list shifts small indexes, not whole rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace pellora::graph {

template <typename Row>
class BoundedRanking {
 public:
  // `limit` is at most MAX_PROJECTION_LIMIT; room for min(limit, 256) rows is taken up front.
  explicit BoundedRanking(uint64_t limit) : limit_(limit) {
    const size_t initial = static_cast<size_t>(std::min<uint64_t>(limit, 256));
    rows_.reserve(initial + 1);
    order_.reserve(initial + 1);
  }

  size_t size() const { return order_.size(); }
  const Row& at(size_t position) const { return rows_[order_[position]]; }

  // The first position whose row does not satisfy `pred`; `pred` must hold for a prefix.
  template <typename Pred>
  size_t partition_point(size_t from, Pred pred) const {
    size_t lo = from, hi = order_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (pred(at(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Stores `row` at `position` (0 is the best) unless the position is at or beyond the limit.
  void insert_at(size_t position, Row row) {
    if (position >= limit_) return;
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      rows_[slot] = std::move(row);
    } else {
      slot = static_cast<uint32_t>(rows_.size());
      rows_.push_back(std::move(row));
    }
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(position), slot);
    if (order_.size() > limit_) {
      free_.push_back(order_.back());
      order_.pop_back();
    }
  }

  // The kept rows, best first.
  std::vector<Row> take() && {
    std::vector<Row> out;
    out.reserve(order_.size());
    for (uint32_t slot : order_) out.push_back(std::move(rows_[slot]));
    return out;
  }

 private:
  uint64_t limit_;
  std::vector<Row> rows_;       // at most limit + 1 rows: dropped slots are reused
  std::vector<uint32_t> order_;  // slots in rank order
  std::vector<uint32_t> free_;
};

}  // namespace pellora::graph
