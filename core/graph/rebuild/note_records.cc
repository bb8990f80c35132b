/*
 * Builds the per-note people records that the rebuild uses. It parses duration text into seconds
 * and merges the people a note names by slug, with role precedence deciding which role is kept. It
 * also renders aliases as a JSON array and gathers the names counted as mentions. In a
 * NotePersonList, `list` and `held_alias_keys` are appended together, so one index reaches an
 * entry and its alias keys, and `by_slug` maps a slug to that index.
 */
#include "core/graph/rebuild/note_records.h"

#include "core/graph/index/text_keys.h"
#include "json/writer.h"

namespace pellora::graph {

using markdown::EntityRef;
using markdown::Frontmatter;

std::optional<int64_t> parse_duration_secs(std::string_view text) {
  int64_t total = 0;
  size_t run_start = 0;
  size_t run_length = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (run_length == 0) run_start = i;
      ++run_length;
      continue;
    }
    // A letter with no pending digit run adds nothing, such as the "m" in "1hm".
    if (run_length == 0) continue;
    int64_t value = 0;
    for (size_t k = run_start; k < run_start + run_length; ++k) {
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[k] - '0', &value)) {
        value = 0;  // a run too large for 64 bits counts nothing
        break;
      }
    }
    run_length = 0;
    // For "1h30m", the run "1" ends at "h" and gives 3600, and the run "30" ends at "m" and gives
    // 1800, for a total of 5400. Any other ending character gives a unit of 0, so "5x" counts
    // nothing.
    const int64_t unit = c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
    int64_t seconds = 0;
    // Beyond the 64-bit range the sum saturates rather than wrapping to a small or negative value.
    if (__builtin_mul_overflow(value, unit, &seconds) || __builtin_add_overflow(total, seconds, &total)) {
      total = INT64_MAX;
    }
  }
  // Empty text, or text such as "12" whose digits never meet a unit, gives 0 and so yields
  // nothing.
  if (total <= 0) return std::nullopt;
  return total;
}

int person_role_precedence(std::string_view role) {
  if (role == ROLE_ATTENDEE) return 3;
  if (role == ROLE_SPEAKER) return 2;
  if (role == ROLE_MENTIONED) return 1;
  return 0;
}

void add_note_person(NotePersonList& people, const EntityRef& person, std::string_view role) {
  if (person.slug.empty()) return;
  // The stored index is the position the new entry is about to take. For a repeated slug, the
  // index points at the entry already there.
  const auto [found, added] = people.by_slug.try_emplace(person.slug, people.list.size());
  if (added) {
    people.list.push_back(NotePerson{person.slug, person.label, person.aliases, role});
    std::unordered_set<std::string>& keys = people.held_alias_keys.emplace_back();
    // A first add keeps the aliases untrimmed and keys them by their lower case. Later merges trim
    // each alias before checking it against these keys.
    for (const std::string& alias : person.aliases) keys.insert(ascii_lower(alias));
    return;
  }
  NotePerson& entry = people.list[found->second];
  std::unordered_set<std::string>& held = people.held_alias_keys[found->second];
  if (trim_whitespace(person.label).size() > trim_whitespace(entry.name).size()) entry.name = person.label;
  for (const std::string& alias : person.aliases) {
    const std::string_view trimmed = trim_whitespace(alias);
    if (trimmed.empty()) continue;
    if (held.insert(ascii_lower(trimmed)).second) entry.aliases.emplace_back(trimmed);
  }
  // The comparison is strict, so a role of equal precedence leaves the current role in place.
  if (person_role_precedence(role) > person_role_precedence(entry.role)) entry.role = role;
}

std::string aliases_json(std::span<const std::string> aliases) {
  std::string out;
  json::Writer writer(&out);
  writer.begin_array();
  for (const std::string& alias : aliases) writer.string(alias);
  writer.end_array();
  return out;
}

std::vector<std::string> observed_entity_names(const Frontmatter& note, std::span<const std::string> normalized_attendees,
                                               std::span<const std::string> transcript_speakers,
                                               std::span<const markdown::SpeakerAttribution> effective_speaker_map) {
  std::vector<std::string> names(normalized_attendees.begin(), normalized_attendees.end());
  names.insert(names.end(), note.people.begin(), note.people.end());
  names.insert(names.end(), transcript_speakers.begin(), transcript_speakers.end());
  for (const markdown::SpeakerAttribution& entry : effective_speaker_map) {
    // Speaker-map names count only at high confidence. Lower-confidence attributions add nothing.
    if (entry.confidence == markdown::Confidence::High) names.push_back(entry.name);
  }
  for (const markdown::ActionItem& item : note.action_items) names.push_back(item.assignee);
  for (const markdown::Intent& intent : note.intents) {
    if (intent.who) names.push_back(*intent.who);
  }
  return names;
}

}  // namespace pellora::graph
