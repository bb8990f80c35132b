#include "core/graph/rebuild_writer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/base/ahead_pool.h"
#include "core/base/result.h"
#include "core/base/sized_thread.h"

namespace pellora::graph {
namespace {

// Batches waiting for the writer thread, at most: enough to ride out a slow note on either side,
// few enough that the notes they hold stay a small share of the request's memory.
constexpr size_t MAX_QUEUED_BATCHES = 32;

// Runs `query` for `key` and checks that it finds the row id the rebuild gave the row.
GraphStatus check_row_id(SqliteStatement& query, std::string_view key, int64_t expected) {
  PELLORA_RETURN_IF_ERROR(query.bind_all(key));
  GraphResult<int64_t> id = query.query_single_int64();
  if (!id.ok()) return std::move(id).take_error();
  if (*id != expected) return GraphError::database("index row id differs from the one the rebuild expected");
  return {};
}

struct RowStatements {
  RebuildStatements& s;

  GraphStatus operator()(const MeetingWrite& row) const {
    PELLORA_RETURN_IF_ERROR(
        s.insert_meeting.bind_all(row.path, row.title, row.date, row.duration, row.content_type));
    PELLORA_RETURN_IF_ERROR(s.insert_meeting.run());
    return check_row_id(s.meeting_id, row.path, row.id);
  }

  GraphStatus operator()(const DecisionWrite& row) const {
    PELLORA_RETURN_IF_ERROR(s.insert_decision.bind_all(row.meeting_id, row.text, row.topic, row.authority));
    return s.insert_decision.run();
  }

  GraphStatus operator()(const PersonWrite& row) const {
    PELLORA_RETURN_IF_ERROR(s.upsert_person.bind_all(row.slug, row.name, *row.aliases_json, row.date, row.attends));
    PELLORA_RETURN_IF_ERROR(s.upsert_person.run());
    if (row.first) PELLORA_RETURN_IF_ERROR(check_row_id(s.person_id, row.slug, row.id));
    PELLORA_RETURN_IF_ERROR(s.insert_person_meeting.bind_all(row.id, row.meeting_id, row.role));
    return s.insert_person_meeting.run();
  }

  GraphStatus operator()(const CommitmentWrite& row) const {
    PELLORA_RETURN_IF_ERROR(s.insert_commitment.bind_all(row.meeting_id, row.person_id, row.text, row.status,
                                                         row.due_date, row.created_at, row.commitment_type));
    return s.insert_commitment.run();
  }

  GraphStatus operator()(const TopicWrite& row) const {
    if (row.first) {
      PELLORA_RETURN_IF_ERROR(s.insert_topic.bind_all(row.name));
      PELLORA_RETURN_IF_ERROR(s.insert_topic.run());
      PELLORA_RETURN_IF_ERROR(check_row_id(s.topic_id, row.name, row.id));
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
  std::condition_variable queued;   // writer thread: a batch arrived, or the writer closes
  std::condition_variable written;  // caller: a batch was written
  std::deque<std::unique_ptr<NoteRows>> queue;
  bool writing = false;  // the writer thread holds a batch taken off the queue
  bool closing = false;
  std::atomic<bool> failed{false};
  GraphStatus error;  // the first failure; set once, before `failed`

  SizedThread thread;  // last: joined before the rest goes

  // Writes one batch unless an earlier one failed; the batch is freed here either way.
  void take(std::unique_ptr<NoteRows> rows) {
    if (!failed.load(std::memory_order_relaxed)) {
      GraphStatus status = write_rows(statements, *rows);
      if (!status.ok()) {
        error = std::move(status);
        failed.store(true, std::memory_order_release);
      }
    }
    rows.reset();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      queued.wait(lock, [this] { return !queue.empty() || closing; });
      if (queue.empty()) return;
      std::unique_ptr<NoteRows> rows = std::move(queue.front());
      queue.pop_front();
      writing = true;
      lock.unlock();
      take(std::move(rows));
      lock.lock();
      writing = false;
      written.notify_all();
    }
  }
};

RebuildWriter::RebuildWriter(RebuildStatements& statements, bool own_thread)
    : state_(std::make_unique<State>(statements)) {
  if (own_thread) {
    State* state = state_.get();
    state_->threaded = state_->thread.start(AHEAD_POOL_STACK_BYTES, [state] { state->run(); });
  }
}

RebuildWriter::~RebuildWriter() {
  if (!state_->threaded) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
  }
  state_->queued.notify_one();
  state_->thread.join();
}

void RebuildWriter::write(std::unique_ptr<NoteRows> rows) {
  if (!state_->threaded) {
    state_->take(std::move(rows));
    return;
  }
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->written.wait(lock, [this] { return state_->queue.size() < MAX_QUEUED_BATCHES; });
    state_->queue.push_back(std::move(rows));
  }
  state_->queued.notify_one();
}

bool RebuildWriter::failed() const { return state_->failed.load(std::memory_order_acquire); }

GraphStatus RebuildWriter::finish() {
  if (state_->threaded) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->written.wait(lock, [this] { return state_->queue.empty() && !state_->writing; });
  }
  return state_->error;
}

}  // namespace pellora::graph
