/*
 * Builds reproducible synthetic meeting notes and a matching people vocabulary from fixed word
 * tables and a caller's Rng. person_name maps an index to a name. note_text picks attendee
 * indices, turns them into names and writes front matter followed by a transcript. It draws every
 * choice from the same Rng, so the sequence of draws fixes the bytes. vocabulary_json lists the
 * first people with the same slug and first-name alias that the entities block of note_text uses,
 * so notes and vocabulary name the same people.
 */
#include "core/markdown/testing/corpus.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

namespace pellora::corpus {
namespace {

// Both name tables hold 24 entries, giving 576 first-last pairs before person_name starts adding a
// number.
constexpr const char* kFirst[] = {"Ana",   "Jon",   "Maya",  "Priya", "Lee",    "Sofia", "Omar",  "Chen",
                                  "Lucas", "Amara", "Noah",  "Elena", "Kenji",  "Zoe",   "Mateo", "Ines",
                                  "Ravi",  "Hana",  "Felix", "Nora",  "Tomás",  "Léa",   "Björn", "Aoife"};
constexpr const char* kLast[] = {"Lima",  "Park",   "Chen",    "Nair",   "Wong",   "Rossi",  "Haddad", "Silva",
                                 "Okafor", "Müller", "Kowalski", "Sato", "García", "Novak",  "Dubois", "Larsen",
                                 "Moreau", "Ahmed",  "Brennan", "Costa", "Ferreira", "Ito",  "Jensen", "Quinn"};
// There are 14 topics; the calendar event takes index % 14, so each weekly event name recurs every
// 14 notes.
constexpr const char* kTopics[] = {"roadmap", "hiring", "budget", "onboarding", "security", "pricing", "offline mode",
                                   "sync", "design", "analytics", "support", "release", "migration", "billing"};
constexpr const char* kWords[] = {"we", "should", "ship", "the", "plan", "before", "review", "customers", "asked",
                                  "for", "a", "faster", "export", "and", "better", "search", "next", "week",
                                  "I", "think", "that", "works", "let's", "follow", "up", "on", "numbers", "with",
                                  "finance", "team", "agreed", "timeline", "risk", "is", "low", "okay"};

}  // namespace

// The remainder of i by 24 picks the first name, and the quotient, again taken mod 24, picks the
// last, so the first name cycles fastest. From 576 on, i / 576 is appended: index 600 gives
// kFirst[0], kLast[1] and " 1".
std::string person_name(size_t i) {
  const size_t nf = std::size(kFirst), nl = std::size(kLast);
  std::string name = std::string(kFirst[i % nf]) + " " + kLast[(i / nf) % nl];
  if (i >= nf * nl) name += " " + std::to_string(i / (nf * nl));
  return name;
}

namespace {

// Lowers ASCII letters and keeps digits and every byte of 0x80 or above, so UTF-8 letters pass
// whole. Each run of other bytes becomes one dash, written only between kept characters: "First
// Last 2" gives "first-last-2" and " A  b " gives "a-b".
std::string slug_of(const std::string& name) {
  std::string out;
  bool dash = false;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
      if (dash && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(c));
      dash = false;
    } else if (c >= 'A' && c <= 'Z') {
      if (dash && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      dash = false;
    } else {
      dash = true;
    }
  }
  return out;
}

// Only the double quote and the backslash are escaped; every other byte is copied as it is.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A second spelling of a name, so that identity resolution and clustering have work to do.
std::string variant_of(const std::string& name, Rng& rng) {
  // Picks one of four equally likely cases: the first word only, or ASCII lower case with accented
  // letters left as they are. The other two cases both return the name unchanged.
  switch (rng.below(4)) {
    case 0: return name.substr(0, name.find(' '));
    case 1: {
      std::string lower = name;
      for (char& c : lower) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return lower;
    }
    default: return name;
  }
}

}  // namespace

std::string note_text(size_t index, size_t people, size_t body_min, size_t body_max, Rng& rng) {
  // Draws 5 to 15 distinct attendee indices by rejection, so people must be at least the count
  // drawn, hence MIN_PEOPLE of 15. who[0] is the host named in the title and the authority of
  // every decision.
  const size_t attendee_count = rng.between(5, 15);
  std::vector<size_t> who;
  while (who.size() < attendee_count) {
    size_t p = rng.below(people);
    bool seen = false;
    for (size_t w : who) seen = seen || w == p;
    if (!seen) who.push_back(p);
  }
  // The day cycles through 1..28, and the month advances every 28 notes: index 30 gives day 3,
  // month 2. The hour runs from 8 to 16, and the minute is a quarter hour.
  const unsigned day = 1 + static_cast<unsigned>(index % 28), month = 1 + static_cast<unsigned>((index / 28) % 12);
  char date[64];
  std::snprintf(date, sizeof date, "2026-%02u-%02uT%02zu:%02zu:00-05:00", month, day, 8 + rng.below(9), rng.below(4) * 15);

  std::string fm = "---\n";
  fm += "title: " + std::string(kTopics[rng.below(std::size(kTopics))]) + " sync with " + person_name(who[0]) + "\n";
  fm += "type: meeting\n";
  fm += std::string("date: ") + date + "\n";
  fm += "duration: " + std::to_string(rng.between(15, 90)) + "m\n";
  fm += "tags: [" + std::string(kTopics[rng.below(std::size(kTopics))]) + ", " + kTopics[rng.below(std::size(kTopics))] + "]\n";
  fm += "attendees:\n";
  // Attendees use variant spellings. The people list below gives every other attendee (positions
  // 0, 2, 4, …) in full, and entities gives the first three with slug and first-name alias.
  for (size_t w : who) fm += "  - " + variant_of(person_name(w), rng) + "\n";
  fm += "calendar_event: Weekly " + std::string(kTopics[index % std::size(kTopics)]) + "\n";
  fm += "people:\n";
  for (size_t i = 0; i < who.size(); i += 2) fm += "  - " + person_name(who[i]) + "\n";
  fm += "entities:\n  people:\n";
  for (size_t i = 0; i < 3 && i < who.size(); ++i) {
    const std::string name = person_name(who[i]);
    fm += "    - slug: " + slug_of(name) + "\n      label: " + name + "\n      aliases: [" + name.substr(0, name.find(' ')) + "]\n";
  }
  // About 1.75 open commitments per note from action items and intents together, so that a corpus of
  // 4,096 notes stays inside the people projection's 10,000-row commitment scan, as a real one does.
  fm += "action_items:\n";
  for (size_t i = 0, n = rng.between(1, 4); i < n; ++i) {
    fm += "  - assignee: " + person_name(who[rng.below(who.size())]) + "\n";
    fm += "    task: Follow up on the " + std::string(kTopics[rng.below(std::size(kTopics))]) + " numbers\n";
    char due[32];
    // The due date is day 10 to 27 of a random month.
    std::snprintf(due, sizeof due, "2026-%02zu-%02zu", 1 + rng.below(12), 10 + rng.below(18));
    fm += std::string("    due: ") + due + "\n";
    fm += std::string("    status: ") + (rng.below(2) == 0 ? "done" : "open") + "\n";
  }
  fm += "decisions:\n";
  for (size_t i = 0, n = rng.between(1, 4); i < n; ++i) {
    fm += "  - text: Move forward with the " + std::string(kTopics[rng.below(std::size(kTopics))]) + " proposal\n";
    fm += "    topic: " + std::string(kTopics[rng.below(std::size(kTopics))]) + "\n";
    fm += "    authority: " + person_name(who[0]) + "\n";
  }
  fm += "intents:\n";
  for (size_t i = 0, n = rng.between(1, 3); i < n; ++i) {
    static constexpr const char* kKinds[] = {"action-item", "decision", "open-question", "commitment"};
    fm += std::string("  - kind: ") + kKinds[rng.below(4)] + "\n";
    fm += "    what: Share the " + std::string(kTopics[rng.below(std::size(kTopics))]) + " summary\n";
    fm += "    who: " + person_name(who[rng.below(who.size())]) + "\n";
    fm += std::string("    status: ") + (rng.below(2) == 0 ? "done" : "open") + "\n";
    fm += "    by_date: 2026-12-" + std::to_string(10 + rng.below(18)) + "\n";
  }
  fm += "speaker_map:\n";
  // With at least five attendees this is always 4, and transcript speakers are drawn from these
  // same first four, so they match the speaker map.
  const size_t speakers = std::min<size_t>(who.size(), 4);
  for (size_t i = 0; i < speakers; ++i) {
    static constexpr const char* kConf[] = {"high", "medium", "low"};
    fm += "  - speaker_label: SPEAKER_0" + std::to_string(i) + "\n    name: " + person_name(who[i]) +
          "\n    confidence: " + kConf[rng.below(3)] + "\n    source: deterministic\n";
  }
  fm += "---\n";

  std::string body = "# Transcript\n\n";
  const size_t target = rng.between(body_min, body_max);
  unsigned seconds = 0;
  // The loop stops once the body, heading included, reaches the target, so the last line can run
  // past it.
  while (body.size() < target) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    body += "[" + person_name(who[rng.below(speakers)]) + " " + stamp + "]";
    for (size_t w = 0, n = rng.between(8, 30); w < n; ++w) body += std::string(" ") + kWords[rng.below(std::size(kWords))];
    body += ".\n";
    // Each line moves the transcript clock forward by 3 to 40 seconds.
    seconds += static_cast<unsigned>(rng.between(3, 40));
  }
  return fm + body;
}

std::string vocabulary_json(size_t vocabulary, size_t people) {
  std::string v = "{\"correction_revision\":\"bench\",\"people\":[";
  // Entries stop at whichever of vocabulary and people is smaller, and every entry after the first
  // is preceded by a comma.
  for (size_t i = 0; i < vocabulary && i < people; ++i) {
    const std::string name = person_name(i);
    v += std::string(i ? "," : "") + "{\"slug\":" + json_string(slug_of(name)) + ",\"label\":" + json_string(name) +
         ",\"aliases\":[" + json_string(name.substr(0, name.find(' '))) + "]}";
  }
  return v + "]}\n";
}

}  // namespace pellora::corpus
