/*
 * Fails armed sites on a countdown: arming stores how many checks pass, each check takes one off,
 * and a shared flag lets checks skip all else while nothing is armed.
 */
#include "base/fault_injection.h"

#include <atomic>
#include <new>

namespace pellora {
namespace {

constexpr size_t SITES = static_cast<size_t>(FaultSite::kCount);

std::atomic<bool> any_armed{false};
std::atomic<bool> armed[SITES];
// Checks still to pass before the site fails; counts below zero once failing.
std::atomic<int64_t> remaining[SITES];

}  // namespace

void arm_fault(FaultSite site, uint64_t pass) {
  const size_t i = static_cast<size_t>(site);
  remaining[i].store(static_cast<int64_t>(pass), std::memory_order_relaxed);
  armed[i].store(true, std::memory_order_relaxed);
  any_armed.store(true, std::memory_order_seq_cst);
}

void disarm_faults() {
  any_armed.store(false, std::memory_order_seq_cst);
  for (std::atomic<bool>& site : armed) site.store(false, std::memory_order_relaxed);
}

bool fault_due(FaultSite site) {
  if (!any_armed.load(std::memory_order_relaxed)) return false;
  const size_t i = static_cast<size_t>(site);
  if (!armed[i].load(std::memory_order_relaxed)) return false;
  // fetch_sub returns the count before it drops: armed with pass 2, checks see 2 and 1 and pass,
  // then 0 and fail, as does every later check.
  return remaining[i].fetch_sub(1, std::memory_order_relaxed) <= 0;
}

void maybe_inject_fault(FaultSite site) {
  if (fault_due(site)) throw std::bad_alloc();
}

}  // namespace pellora
