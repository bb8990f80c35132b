// What the rebuild records of one note's people before anything is charged or written: the people
// it names with their roles, merged by slug, and the names it counts as mentions. Shared by the
// note's preparation (note_preparation.h), which builds them, and the ordered steps (rebuild.h),
// which charge and write them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/markdown/frontmatter.h"
#include "core/markdown/records.h"

namespace pellora::graph {

// Whole seconds of a duration text such as ‘1h30m’: each run of ASCII digits counts when the
// next character is "h", "m" or "s" (lower case only); digits at the end count nothing. Nothing
// when the sum is not above 0.
std::optional<int64_t> parse_duration_secs(std::string_view text);

// One person named by a note, before it is written.
struct NotePerson {
  std::string slug;
  std::string name;
  std::vector<std::string> aliases;
  std::string_view role;  // "attendee", "speaker" or "mentioned"
};

inline constexpr std::string_view ROLE_ATTENDEE = "attendee";
inline constexpr std::string_view ROLE_SPEAKER = "speaker";
inline constexpr std::string_view ROLE_MENTIONED = "mentioned";

// 3 for "attendee", 2 for "speaker", 1 for "mentioned", 0 for anything else.
int person_role_precedence(std::string_view role);

// The people of one note in the order first named, found by slug and by held alias without a scan:
// a transcript may name hundreds of thousands of speakers.
struct NotePersonList {
  std::vector<NotePerson> list;
  std::unordered_map<std::string, size_t> by_slug;
  std::vector<std::unordered_set<std::string>> held_alias_keys;  // per entry: ASCII lower case of each alias
};

// Adds the person to the note's list, or merges it into the entry with the same slug: the longer
// trimmed name wins (a tie keeps the current one), new trimmed aliases are added unless already
// held ASCII case-insensitively, and the role of higher precedence wins. An empty slug adds
// nothing.
void add_note_person(NotePersonList& people, const markdown::EntityRef& person, std::string_view role);

// The aliases as a compact JSON array of strings.
std::string aliases_json(std::span<const std::string> aliases);

// The names of a note counted as mentions when its people are resolved, in this order: the
// normalized attendees, the `people` entries, the transcript speakers, the names of
// high-confidence speaker-map entries, every action item's assignee, every intent's `who`.
// Duplicates stay.
std::vector<std::string> observed_entity_names(const markdown::Frontmatter& note,
                                               std::span<const std::string> normalized_attendees,
                                               std::span<const std::string> transcript_speakers,
                                               std::span<const markdown::SpeakerAttribution> effective_speaker_map);

}  // namespace pellora::graph
