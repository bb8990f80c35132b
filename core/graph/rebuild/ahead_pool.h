// A few threads that run the per-item work of an ordered pass ahead of the one thread that takes
// the results in order.
//
// The graph worker answers one question per process, and most of its time goes into work that
// depends on one note alone (digests, UTF-8 checks, front matter parsing). That work runs here;
// everything that must happen in note order (budget charges, inserts, refusals) stays with the
// consumer, which takes item 0, 1, 2, ... in turn. So the consumer sees exactly what it would
// have computed itself, only sooner.
//
// The workers never run further ahead of the consumer than the limits allow, so the results
// waiting to be taken stay bounded: in count, and in the memory they hold, as measured from the
// workers' own allocations (held_memory.h) rather than guessed from the items' sizes. An item no worker has started yet when the consumer reaches
// it is run by the consumer itself: with no workers (one core, or thread creation refused) the
// pool is simply the single-threaded pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/graph/rebuild/rebuild_limits.h"

namespace pellora::graph {

// How far ahead of the consumer the workers may run: at most `items` items past the one the
// consumer waits for, and at most `memory` bytes held by the items ahead of it, finished or running
// (UINT64_MAX: not measured). A running item that would take more waits inside its allocation until
// the consumer reaches it or takes enough results (or the pool stops: its allocation then fails).
// The item right at the consumer may always start and take what it needs, as on one thread.
struct AheadLimits {
  size_t items = 0;
  uint64_t memory = UINT64_MAX;
};

// Stack of each worker thread, and the most threads a pool starts (rebuild_limits.h says why).
inline constexpr size_t AHEAD_POOL_STACK_BYTES = REBUILD_THREAD_STACK_BYTES;
inline constexpr unsigned AHEAD_POOL_MAX_THREADS = REBUILD_MAX_THREADS;

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

// min(usable_cores(), AHEAD_POOL_MAX_THREADS) minus the consumer's own thread: 0 on one core.
unsigned default_ahead_workers();

class AheadPool {
 public:
  // Runs task(index, slot) once for every published index, on a worker or on the consumer. The
  // slot tells the threads apart: 0 is the consumer, 1 to `workers` the workers, so each thread
  // may keep scratch state of its own. Apart from that the task must only touch state of its own
  // index (and shared state that stays read-only while the pool runs). A task that throws on a
  // worker (std::bad_alloc above all) stops the pool at once: no item starts any more, and every
  // wait() from then on, the one already blocked included, throws that exception. Threads that meet
  // an allocation failure would meet more, and a pool whose memory runs out must never be slower
  // than one thread: the caller starts the work again on one thread. A task that throws on the
  // consumer leaves wait() with its exception, as it would leave the pass without threads.
  using Task = std::function<void(size_t index, unsigned slot)>;

  // Starts up to `workers` threads with AHEAD_POOL_STACK_BYTES stacks; fewer (down to none) when
  // the system refuses more. No process is started.
  AheadPool(unsigned workers, AheadLimits limits, Task task);
  // Stops the pool and joins its threads; an item still running is finished first. Never waits for
  // an item that has not started.
  ~AheadPool();
  AheadPool(const AheadPool&) = delete;
  AheadPool& operator=(const AheadPool&) = delete;

  // The number of threads actually started.
  unsigned workers() const;

  // Makes the next index (0, 1, 2, ...) available. Idle workers are woken once a few published
  // items wait; items the workers leave, the consumer runs.
  void publish();

  // Blocks until task(index) has finished, running it on this thread when no worker has started
  // it or when it gave up because the pool stopped. Throws a worker's exception (above). Indices are waited for in increasing order, each after it was published; waiting for an
  // index releases every index before it from the limits. Its result is then the consumer's.
  void wait(size_t index);

  // The bytes task(index) allocated on its thread and had not freed when it finished: what its
  // result holds. 0 when the limits measure no memory. The consumer asks once wait(index) returned.
  int64_t held(size_t index) const;

  // No further item starts; returns once the items already running have finished (one waiting for
  // memory gives up: its allocation fails). Later waits for items that never ran or gave up run them
  // on the consumer.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pellora::graph
