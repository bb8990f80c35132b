#include "core/graph/rebuild/ahead_pool.h"

#include "base/fault_injection.h"
#include "core/graph/rebuild/held_memory.h"
#include "base/sized_thread.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace pellora::graph {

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

// kThrew: the task gave up on a worker because the pool stopped; the consumer runs it again itself
// when it gets there.
enum class ItemState : uint8_t { kPending, kRunning, kDone, kThrew };

constexpr size_t PUBLISHED_RUN = REBUILD_AHEAD_PUBLISHED_RUN;

}  // namespace

// Memory a worker's item may take before it asks for more, and the steps in which it grows.
constexpr int64_t ITEM_ALLOWANCE = REBUILD_AHEAD_NOTE_ALLOWANCE;

struct AheadPool::State final : MemoryAllowance {
  AheadLimits limits;
  Task task;

  std::mutex mutex;
  std::condition_variable work_ready;  // workers: an item may start, or the pool stops
  std::condition_variable item_done;   // consumer and stop(): an item finished
  std::condition_variable room;        // workers waiting for memory: the consumer moved on, or stop
  std::vector<ItemState> items;
  // Per item, the bytes it counts against limits.memory: its allowance while it runs ahead of the
  // consumer, what it holds once finished; nothing once the consumer has reached it.
  std::vector<int64_t> counted;
  std::vector<int64_t> measured;  // per finished item, what its task held when it finished
  size_t next_claim = 0;  // items are started in index order
  size_t front = 0;       // the index the consumer waits for; everything before it is taken
  int64_t ahead_memory = 0;  // the sum of `counted`
  unsigned running = 0;
  size_t awaited = SIZE_MAX;  // the item the consumer blocks on, if any
  bool stopped = false;
  // The first exception a task threw on a worker. It stops the pool, and every wait() from then on
  // throws it: the threads failed (memory ran out, as a rule), so the work goes to one thread at
  // once rather than on beside threads that keep failing (see the header).
  std::exception_ptr worker_failure;
  std::vector<std::unique_ptr<SizedThread>> threads;

  bool metered() const { return limits.memory != UINT64_MAX; }
  bool fits(int64_t more) const {
    return static_cast<uint64_t>(ahead_memory) + static_cast<uint64_t>(more) <= limits.memory;
  }

  // Called with the mutex held.
  bool may_start_next() const {
    if (stopped || next_claim >= items.size()) return false;
    if (next_claim == front) return true;
    if (next_claim - front >= limits.items) return false;
    return !metered() || fits(ITEM_ALLOWANCE);
  }

  // Called with the mutex held; the caller runs the returned index.
  size_t claim() {
    const size_t index = next_claim++;
    items[index] = ItemState::kRunning;
    ++running;
    return index;
  }

  // Called with the mutex held: item `index` counts `bytes` from now on.
  void recount(size_t index, int64_t bytes) {
    ahead_memory += bytes - counted[index];
    counted[index] = bytes;
  }

  // Called with the mutex held. Each startable item wakes one worker, which wakes the next once it
  // has claimed its own: waking every worker for every item would cost more than the items.
  void wake_worker() {
    if (may_start_next()) work_ready.notify_one();
  }

  // The item being metered on this thread, and whether it was given up because the pool stopped
  // (its result is then never used, even should the task have gone on); only its own thread uses them.
  static thread_local size_t metered_index;
  static thread_local bool abandoned;

  int64_t grow(int64_t held) override {
    std::unique_lock<std::mutex> lock(mutex);
    const size_t index = metered_index;
    while (true) {
      if (index <= front) return INT64_MAX;  // the consumer's own item now: as on one thread
      if (stopped) {  // nobody will take it
        abandoned = true;
        throw std::bad_alloc();
      }
      const int64_t wanted = held + ITEM_ALLOWANCE;
      if (fits(wanted - counted[index])) {
        recount(index, wanted);
        return wanted;
      }
      room.wait(lock);
    }
  }

  // Every item that starts is counted off again, whatever it does, so that stop() and the consumer
  // never wait for an item that can no longer finish. An exception on the consumer's own item leaves
  // wait() as it would leave the single-threaded pass.
  // The consumer's own items are measured too, without a limit, so that held() tells what every
  // item's result holds.
  void run(std::unique_lock<std::mutex>& lock, size_t index, unsigned slot) {
    const bool ahead = slot != 0 && metered() && index > front;
    if (ahead) recount(index, ITEM_ALLOWANCE);
    lock.unlock();
    std::exception_ptr failure;
    int64_t held = 0;
    abandoned = false;
    try {
      if (slot != 0) maybe_inject_fault(FaultSite::kPoolItem);
      if (metered()) {
        metered_index = index;
        start_metering(*this, ahead ? ITEM_ALLOWANCE : INT64_MAX);
      }
      task(index, slot);
    } catch (...) {
      failure = std::current_exception();
    }
    if (metered()) held = stop_metering();
    lock.lock();
    measured[index] = held;
    if (ahead) {
      recount(index, failure || index <= front ? 0 : held);
      room.notify_all();
    }
    const bool threw = (failure || abandoned) && slot != 0;
    items[index] = threw ? ItemState::kThrew : ItemState::kDone;
    --running;
    if (failure && !abandoned && slot != 0 && !worker_failure) {
      worker_failure = failure;
      stopped = true;
      work_ready.notify_all();
      room.notify_all();
      item_done.notify_all();
    }
    // Only the consumer waiting for this very item, or stop() waiting for the last one, needs to know.
    if (index == awaited || (stopped && running == 0)) item_done.notify_all();
    if (failure && slot == 0) {
      lock.unlock();
      std::rethrow_exception(failure);
    }
  }

  // Called with the mutex held.
  void throw_if_a_worker_failed() const {
    if (worker_failure) std::rethrow_exception(worker_failure);
  }

  void work(unsigned slot) {
    const HelperThread helper;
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

thread_local size_t AheadPool::State::metered_index = 0;
thread_local bool AheadPool::State::abandoned = false;

AheadPool::AheadPool(unsigned workers, AheadLimits limits, Task task) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->task = std::move(task);
  try {
    state_->threads.reserve(workers);
    for (unsigned slot = 1; slot <= workers; ++slot) {
      auto thread = std::make_unique<SizedThread>();
      State* state = state_.get();
      // A refused thread only means fewer helpers: the consumer runs whatever no worker takes.
      if (!thread->start(AHEAD_POOL_STACK_BYTES, [state, slot] { state->work(slot); })) break;
      state_->threads.push_back(std::move(thread));
    }
  } catch (...) {
    // The threads started so far are stopped before the state they use goes.
    stop();
    for (auto& thread : state_->threads) thread->join();
    throw;
  }
}

AheadPool::~AheadPool() {
  stop();
  for (auto& thread : state_->threads) thread->join();
}

unsigned AheadPool::workers() const { return static_cast<unsigned>(state_->threads.size()); }

void AheadPool::publish() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // The item's own state last: the workers know it by that.
  s.counted.push_back(0);
  s.measured.push_back(0);
  s.items.push_back(ItemState::kPending);
  // Idle workers are woken for a run of items rather than for each, so that each wake-up buys a
  // few; the consumer takes up any item still waiting when it gets there.
  if (s.items.size() - s.next_claim >= PUBLISHED_RUN) s.wake_worker();
}

void AheadPool::wait(size_t index) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  assert(index < s.items.size() && index >= s.front);
  s.throw_if_a_worker_failed();
  if (s.front < index) {
    for (; s.front < index; ++s.front) s.recount(s.front, 0);
    // The item waited for is the consumer's own from now on, whoever runs it.
    s.recount(index, 0);
    if (s.metered()) s.room.notify_all();
    // The window moved: workers held back by the limits may start further items meanwhile. They are
    // woken once the window has half emptied rather than for every item taken, so that each wake-up
    // (a system call and a switch, dear on a virtual machine) buys a run of items.
    if (s.next_claim <= s.front || (s.next_claim - s.front <= s.limits.items / 2 &&
                                    (!s.metered() || static_cast<uint64_t>(s.ahead_memory) <= s.limits.memory / 2))) {
      s.wake_worker();
    }
  }
  if (s.items[index] == ItemState::kPending) {
    // Items start in index order, so nothing after this one has started either.
    assert(index == s.next_claim);
    s.run(lock, s.claim(), 0);
    return;
  }
  if (s.items[index] == ItemState::kRunning) {
    s.awaited = index;
    s.item_done.wait(lock, [&] { return s.items[index] != ItemState::kRunning || s.worker_failure; });
    s.awaited = SIZE_MAX;
    s.throw_if_a_worker_failed();
  }
  if (s.items[index] == ItemState::kThrew) {
    s.items[index] = ItemState::kRunning;
    ++s.running;
    s.run(lock, index, 0);
  }
}

int64_t AheadPool::held(size_t index) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->measured[index];
}

void AheadPool::stop() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopped = true;
  s.work_ready.notify_all();
  s.room.notify_all();
  s.item_done.wait(lock, [&] { return s.running == 0; });
}

}  // namespace pellora::graph
