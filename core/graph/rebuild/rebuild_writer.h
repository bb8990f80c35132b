// The rows of the index rebuild, written in note order, on a thread of their own or on the caller's.
//
// The ordered steps of the rebuild (checks, charges, person merging) decide every row a note adds
// and queue them here; the writer runs the same statements, with the same values and in the same
// order, as if the ordered steps ran each one themselves. The ordered steps never wait for a row:
// they number the meetings, people and topics themselves, and every row is written with its number.
// The people are written last, once each, with the totals of every note (write_people).
//
// A failed statement ends the writing; the batches after it are dropped unwritten. The first
// failure of the whole rebuild is then the earlier of the writer's and the ordered steps' own: a
// statement of note i came before every check of the notes after i, and before the checks of note
// i that follow it, which are queued after it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/index/graph_error.h"
#include "core/graph/rebuild/note_commitments.h"
#include "core/graph/rebuild/note_preparation.h"
#include "core/graph/rebuild/rebuild_rows.h"
#include "core/graph/rebuild/rebuild_statements.h"

namespace pellora::graph {

// One note's rows, with what their texts are views into. Allocated once and never moved, so the
// views stay valid; destroyed by the writer once written.
struct NoteRows {
  PreparedNote note;
  int64_t bytes = 0;  // what the note's preparation held, as measured
  PendingCommitments commitments;
  std::vector<RowWrite> writes;
};

class RebuildWriter {
 public:
  // With `own_threads` the rows are written on a thread of the writer's and freed on another
  // (falling back to fewer, down to the caller's, when the system refuses threads); otherwise each
  // batch is written as it is handed over. `statements` must outlive the writer.
  RebuildWriter(RebuildStatements& statements, bool own_threads);
  ~RebuildWriter();
  RebuildWriter(const RebuildWriter&) = delete;
  RebuildWriter& operator=(const RebuildWriter&) = delete;

  // Hands over the next note's rows, which hold `bytes` (as measured when the note was prepared);
  // blocks while many batches, or batches holding REBUILD_WRITER_MEMORY bytes, wait to be written
  // or freed.
  void write(std::unique_ptr<NoteRows> rows, int64_t bytes);
  // True once a statement has failed; the caller stops queueing notes then.
  bool failed() const;
  // Waits until every batch handed over is written (or dropped after a failure) and returns the
  // first failure; an exception that ended the writer's thread is thrown here. The connection is
  // the caller's again afterwards.
  GraphStatus finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes one person's row, on the caller's thread (once finish() has returned).
GraphStatus write_person(RebuildStatements& statements, const PersonRowWrite& person);

// For benchmarks: the CPU time the writer's own thread took in the last rebuild that started one (0
// before any did). A pool's speed is bounded by its busiest thread, and this is one of them.
double last_writer_thread_cpu_seconds();

}  // namespace pellora::graph
