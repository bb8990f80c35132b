#include "core/graph/rebuild/rebuild_writer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <time.h>

#include "core/graph/rebuild/ahead_pool.h"
#include "core/graph/rebuild/held_memory.h"
#include "base/fault_injection.h"
#include "base/result.h"
#include "base/sized_thread.h"
#include "core/graph/rebuild/rebuild_limits.h"

namespace pellora::graph {
namespace {

std::atomic<double> writer_thread_cpu_seconds{0};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr size_t MAX_HELD_BATCHES = REBUILD_WRITER_MAX_BATCHES;
constexpr size_t RELEASE_RUN = REBUILD_WRITER_RELEASE_RUN;

struct RowStatements {
  RebuildStatements& s;

  GraphStatus operator()(const MeetingWrite& row) const {
    PELLORA_RETURN_IF_ERROR(
        s.insert_meeting.bind_all(row.path, row.title, row.date, row.duration, row.content_type, row.id));
    return s.insert_meeting.run();
  }

  GraphStatus operator()(const DecisionWrite& row) const {
    PELLORA_RETURN_IF_ERROR(s.insert_decision.bind_all(row.meeting_id, row.text, row.topic, row.authority));
    return s.insert_decision.run();
  }

  GraphStatus operator()(const PersonMeetingWrite& row) const {
    PELLORA_RETURN_IF_ERROR(s.insert_person_meeting.bind_all(row.person_id, row.meeting_id, row.role));
    return s.insert_person_meeting.run();
  }

  GraphStatus operator()(const CommitmentWrite& row) const {
    PELLORA_RETURN_IF_ERROR(s.insert_commitment.bind_all(row.meeting_id, row.person_id, row.text, row.status,
                                                         row.due_date, row.created_at, row.commitment_type));
    return s.insert_commitment.run();
  }

  GraphStatus operator()(const TopicWrite& row) const {
    if (row.first) {
      PELLORA_RETURN_IF_ERROR(s.insert_topic.bind_all(row.id, row.name));
      PELLORA_RETURN_IF_ERROR(s.insert_topic.run());
    }
    PELLORA_RETURN_IF_ERROR(s.insert_meeting_topic.bind_all(row.meeting_id, row.id));
    return s.insert_meeting_topic.run();
  }
};

GraphStatus write_rows(RebuildStatements& statements, const NoteRows& rows) {
  const RowStatements write{statements};
  for (const RowWrite& row : rows.writes) PELLORA_RETURN_IF_ERROR(std::visit(write, row));
  return {};
}

}  // namespace

struct RebuildWriter::State {
  explicit State(RebuildStatements& s) : statements(s) {}

  RebuildStatements& statements;
  bool threaded = false;

  std::mutex mutex;
  std::condition_variable queued;    // writer thread: a batch arrived, or the writer closes
  std::condition_variable released;  // releasing thread: a batch was written, or the writer closes
  std::condition_variable written;   // caller: a batch was written or freed
  std::deque<std::unique_ptr<NoteRows>> queue;      // handed over, not yet written
  std::deque<std::unique_ptr<NoteRows>> to_release;  // written, not yet freed
  bool writing = false;  // the writer thread holds a batch taken off the queue
  int64_t held_bytes = 0;  // the measured bytes of the batches handed over and not yet freed
  bool caller_waits = false;  // for room, or for the end of the writing
  bool closing = false;
  bool release_here = false;  // no releasing thread
  std::atomic<bool> failed{false};
  GraphStatus error;  // the first failure; set once, before `failed`
  std::exception_ptr exception;  // what ended the writer thread's writing, if anything did

  // Last: joined before the rest goes. The batches' memory comes from the threads that prepared
  // the notes, and freeing it would take the writer a good share of its time, so a second thread
  // frees each batch once it is written.
  SizedThread writer;
  SizedThread releaser;

  // Writes one batch unless an earlier one failed. An exception ends the writing as a failed
  // statement does; finish() throws it on the caller's thread. Nothing here allocates once the
  // exception is caught: it is as a rule an allocation failure.
  void write(const NoteRows& rows, bool own_thread) {
    if (failed.load(std::memory_order_relaxed)) return;
    GraphStatus status;
    try {
      maybe_inject_fault(FaultSite::kWriter);
      status = write_rows(statements, rows);
    } catch (...) {
      if (!own_thread) throw;
      exception = std::current_exception();
      failed.store(true, std::memory_order_release);
      return;
    }
    if (!status.ok()) {
      error = std::move(status);
      failed.store(true, std::memory_order_release);
    }
  }

  size_t held() const { return queue.size() + to_release.size(); }
  // Room for the caller to hand over more, once it had to wait: half the batches, half the memory.
  bool has_room() const {
    return held() <= MAX_HELD_BATCHES / 2 && static_cast<uint64_t>(held_bytes) <= REBUILD_WRITER_MEMORY / 2;
  }
  // A run of batches to free, or fewer that hold much.
  bool release_due() const {
    return to_release.size() >= RELEASE_RUN ||
           (!to_release.empty() && static_cast<uint64_t>(held_bytes) > REBUILD_WRITER_MEMORY / 2);
  }
  bool full() const {
    return held() >= MAX_HELD_BATCHES || (held() > 0 && static_cast<uint64_t>(held_bytes) > REBUILD_WRITER_MEMORY);
  }
  bool idle() const { return queue.empty() && !writing; }

  // Called with the mutex held, after a batch was written or freed.
  void wake_caller() {
    if (caller_waits && (has_room() || idle())) written.notify_one();
  }

  void run_writer() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      queued.wait(lock, [this] { return !queue.empty() || closing; });
      if (queue.empty()) {
        writer_thread_cpu_seconds.store(thread_cpu_seconds(), std::memory_order_relaxed);
        return;
      }
      std::unique_ptr<NoteRows> rows = std::move(queue.front());
      queue.pop_front();
      writing = true;
      lock.unlock();
      write(*rows, true);
      lock.lock();
      writing = false;
      if (!release_here) {
        // A batch that cannot be handed on (the queue's memory ran out) is freed here; push_back
        // leaves it in `rows` then.
        try {
          to_release.push_back(std::move(rows));
        } catch (...) {
          if (!exception) exception = std::current_exception();
          failed.store(true, std::memory_order_release);
        }
        if (release_due()) released.notify_one();
      }
      if (rows) free_batch(lock, std::move(rows));
      wake_caller();
    }
  }

  // Frees one batch outside the lock, which `lock` holds before and after.
  void free_batch(std::unique_lock<std::mutex>& lock, std::unique_ptr<NoteRows> rows) {
    const int64_t bytes = rows->bytes;
    lock.unlock();
    rows.reset();
    lock.lock();
    held_bytes -= bytes;
  }

  // The releasing thread's body. Should it fail to start its work (its one allocation), the writer
  // frees the batches itself from then on.
  void release() {
    try {
      run_releaser();
    } catch (...) {
      std::unique_lock<std::mutex> lock(mutex);
      release_here = true;
      while (!to_release.empty()) {
        std::unique_ptr<NoteRows> rows = std::move(to_release.front());
        to_release.pop_front();
        free_batch(lock, std::move(rows));
      }
      wake_caller();
    }
  }

  void run_releaser() {
    // Swapped with the batches to free, so that freeing allocates nothing.
    std::deque<std::unique_ptr<NoteRows>> batches;
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      released.wait(lock, [this] { return release_due() || closing; });
      if (to_release.empty()) return;
      batches.swap(to_release);
      int64_t bytes = 0;
      for (const std::unique_ptr<NoteRows>& rows : batches) bytes += rows->bytes;
      lock.unlock();
      batches.clear();
      lock.lock();
      held_bytes -= bytes;
      wake_caller();
    }
  }
};

RebuildWriter::RebuildWriter(RebuildStatements& statements, bool own_threads)
    : state_(std::make_unique<State>(statements)) {
  if (!own_threads) return;
  State* state = state_.get();
  // Without a releasing thread the writer frees the batches itself.
  state->release_here = !state->releaser.start(AHEAD_POOL_STACK_BYTES, [state] {
    const HelperThread helper;
    state->release();
  });
  state->threaded = state->writer.start(AHEAD_POOL_STACK_BYTES, [state] {
    const HelperThread helper;
    state->run_writer();
  });
}

RebuildWriter::~RebuildWriter() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
  }
  state_->queued.notify_one();
  state_->released.notify_one();
  state_->writer.join();
  state_->releaser.join();
}

void RebuildWriter::write(std::unique_ptr<NoteRows> rows, int64_t bytes) {
  rows->bytes = bytes;
  if (!state_->threaded) {
    state_->write(*rows, false);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->full()) {
      state_->caller_waits = true;
      state_->written.wait(lock, [this] { return state_->has_room() || state_->idle(); });
      state_->caller_waits = false;
    }
    state_->held_bytes += bytes;
    state_->queue.push_back(std::move(rows));
  }
  state_->queued.notify_one();
}

GraphStatus write_person(RebuildStatements& statements, const PersonRowWrite& person) {
  SqliteStatement& insert = statements.insert_person;
  PELLORA_RETURN_IF_ERROR(insert.bind_all(person.id, person.slug, person.name, person.aliases_json,
                                          person.first_seen, person.last_seen, person.meeting_count));
  return insert.run();
}

double last_writer_thread_cpu_seconds() { return writer_thread_cpu_seconds.load(std::memory_order_relaxed); }

bool RebuildWriter::failed() const { return state_->failed.load(std::memory_order_acquire); }

GraphStatus RebuildWriter::finish() {
  if (state_->threaded) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->caller_waits = true;
    state_->written.wait(lock, [this] { return state_->idle(); });
    state_->caller_waits = false;
  }
  if (state_->exception) std::rethrow_exception(state_->exception);
  return state_->error;
}

}  // namespace pellora::graph
