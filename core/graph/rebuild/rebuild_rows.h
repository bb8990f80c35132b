// The rows one note adds to the index, as the ordered steps of the rebuild decide them: each
// is one statement of the rebuild (or two, for a first topic), with its values and the row ids the
// ordered steps gave. Texts are views into what the note's batch holds (see rebuild_writer.h). The
// people themselves are not among them: their rows are written once, after the last note, with the
// totals of every note (see rebuild.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellora::graph {

struct MeetingWrite {
  std::string_view path;
  std::string_view title;
  std::string_view date;
  std::optional<int64_t> duration;
  std::string_view content_type;
  int64_t id;  // the row id; a path seen before names its row, and the insert is ignored
};

struct DecisionWrite {
  int64_t meeting_id;
  std::string_view text;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> authority;
};

// One person's row, written once after the last note.
struct PersonRowWrite {
  int64_t id;
  std::string_view slug;
  std::string_view name;
  std::string_view aliases_json;
  std::string_view first_seen;
  std::string_view last_seen;
  int64_t meeting_count;
};

// A person's role in the meeting.
struct PersonMeetingWrite {
  int64_t person_id;
  int64_t meeting_id;
  std::string_view role;
};

struct CommitmentWrite {
  int64_t meeting_id;
  std::optional<int64_t> person_id;
  std::string_view text;
  std::string_view status;
  std::optional<std::string_view> due_date;
  std::string_view created_at;
  std::string_view commitment_type;
};

// The topic's insert when it is new, then its link to the meeting.
struct TopicWrite {
  std::string_view name;
  bool first;
  int64_t id;  // the row id
  int64_t meeting_id;
};

using RowWrite = std::variant<MeetingWrite, DecisionWrite, PersonMeetingWrite, CommitmentWrite, TopicWrite>;

inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace pellora::graph
