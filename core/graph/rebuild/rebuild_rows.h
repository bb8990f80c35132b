// The rows one note adds to the index, as the ordered steps of the rebuild decide them: each
// is one statement of the rebuild (or a few, for a first person or topic), with its values. Texts
// are views into what the note's batch holds (see rebuild_writer.h).
#pragma once

#include <cstdint>
#include <memory>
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
  int64_t id;  // the row id expected
};

struct DecisionWrite {
  int64_t meeting_id;
  std::string_view text;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> authority;
};

// The person's upsert, then (for a person seen for the first time) the look-up of its id, then its
// role in the meeting.
struct PersonWrite {
  std::string_view slug;
  std::string name;  // the display name at this note; later notes may change it
  std::shared_ptr<const std::string> aliases_json;
  std::string_view date;
  int64_t attends;
  bool first;
  int64_t id;  // the row id expected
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

// The topic's insert and id look-up when it is new, then its link to the meeting.
struct TopicWrite {
  std::string_view name;
  bool first;
  int64_t id;  // the row id expected
  int64_t meeting_id;
};

using RowWrite = std::variant<MeetingWrite, DecisionWrite, PersonWrite, CommitmentWrite, TopicWrite>;

inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace pellora::graph
