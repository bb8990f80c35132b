#include "base/ahead_pool.h"

#include "base/sized_thread.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pellora {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned default_ahead_workers() {
  return std::min(usable_cores(), AHEAD_POOL_MAX_THREADS) - 1;
}

namespace {

enum class ItemState : uint8_t { kPending, kRunning, kDone };

constexpr size_t PUBLISHED_RUN = 4;

}  // namespace

struct AheadPool::State {
  AheadLimits limits;
  Task task;

  std::mutex mutex;
  std::condition_variable work_ready;  // workers: an item may start, or the pool stops
  std::condition_variable item_done;   // consumer and stop(): an item finished
  std::vector<ItemState> items;
  std::vector<uint64_t> weights;
  size_t next_claim = 0;  // items are started in index order
  size_t front = 0;       // the index the consumer waits for; everything before it is taken
  uint64_t ahead_weight = 0;  // weights of the items in [front, next_claim)
  unsigned running = 0;
  size_t awaited = SIZE_MAX;  // the item the consumer blocks on, if any
  bool stopped = false;
  std::vector<std::unique_ptr<SizedThread>> threads;

  // Called with the mutex held.
  bool may_start_next() const {
    if (stopped || next_claim >= items.size()) return false;
    if (next_claim == front) return true;
    if (next_claim - front >= limits.items) return false;
    return weights[next_claim] <= limits.weight && ahead_weight <= limits.weight - weights[next_claim];
  }

  // Called with the mutex held; the caller runs the returned index.
  size_t claim() {
    const size_t index = next_claim++;
    items[index] = ItemState::kRunning;
    ahead_weight += weights[index];
    ++running;
    return index;
  }

  // Called with the mutex held. Each startable item wakes one worker, which wakes the next once it
  // has claimed its own: waking every worker for every item would cost more than the items.
  void wake_worker() {
    if (may_start_next()) work_ready.notify_one();
  }

  void run(std::unique_lock<std::mutex>& lock, size_t index, unsigned slot) {
    lock.unlock();
    task(index, slot);
    lock.lock();
    items[index] = ItemState::kDone;
    --running;
    // Only the consumer waiting for this very item, or stop() waiting for the last one, needs to know.
    if (index == awaited || (stopped && running == 0)) item_done.notify_all();
  }

  void work(unsigned slot) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      work_ready.wait(lock, [&] { return stopped || may_start_next(); });
      if (stopped) return;
      const size_t index = claim();
      wake_worker();
      run(lock, index, slot);
    }
  }
};

AheadPool::AheadPool(unsigned workers, AheadLimits limits, Task task) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->task = std::move(task);
  state_->threads.reserve(workers);
  for (unsigned slot = 1; slot <= workers; ++slot) {
    auto thread = std::make_unique<SizedThread>();
    State* state = state_.get();
    // A refused thread only means fewer helpers: the consumer runs whatever no worker takes.
    if (!thread->start(AHEAD_POOL_STACK_BYTES, [state, slot] { state->work(slot); })) break;
    state_->threads.push_back(std::move(thread));
  }
}

AheadPool::~AheadPool() {
  stop();
  for (auto& thread : state_->threads) thread->join();
}

unsigned AheadPool::workers() const { return static_cast<unsigned>(state_->threads.size()); }

void AheadPool::publish(uint64_t weight) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.items.push_back(ItemState::kPending);
  s.weights.push_back(weight);
  // Idle workers are woken for a run of items rather than for each, so that each wake-up buys a
  // few; the consumer takes up any item still waiting when it gets there.
  if (s.items.size() - s.next_claim >= PUBLISHED_RUN) s.wake_worker();
}

bool AheadPool::done(size_t index) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return index < state_->items.size() && state_->items[index] == ItemState::kDone;
}

void AheadPool::wait(size_t index) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  assert(index < s.items.size() && index >= s.front);
  if (s.front < index) {
    for (; s.front < index; ++s.front) {
      if (s.front < s.next_claim) s.ahead_weight -= s.weights[s.front];
    }
    // The window moved: workers held back by the limits may start further items meanwhile. They are
    // woken once the window has half emptied rather than for every item taken, so that each wake-up
    // (a system call and a switch, dear on a virtual machine) buys a run of items.
    if (s.next_claim <= s.front || (s.next_claim - s.front <= s.limits.items / 2 && s.ahead_weight <= s.limits.weight / 2)) {
      s.wake_worker();
    }
  }
  if (s.items[index] == ItemState::kPending) {
    // Items start in index order, so nothing after this one has started either.
    assert(index == s.next_claim);
    s.run(lock, s.claim(), 0);
  } else {
    s.awaited = index;
    s.item_done.wait(lock, [&] { return s.items[index] == ItemState::kDone; });
    s.awaited = SIZE_MAX;
  }
}

void AheadPool::stop() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopped = true;
  s.work_ready.notify_all();
  s.item_done.wait(lock, [&] { return s.running == 0; });
}

}  // namespace pellora
