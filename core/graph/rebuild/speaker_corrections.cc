#include "core/graph/rebuild/speaker_corrections.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

using markdown::AttributionSource;
using markdown::Confidence;
using markdown::SpeakerAttribution;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool is_time_stamp(std::string_view stamp) {
  bool colon = false;
  for (char ch : stamp) {
    if (ch == ':') {
      colon = true;
    } else if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return colon;
}

// The speaker name of one transcript line, or empty when the line names none.
std::string_view speaker_name_of_line(std::string_view line) {
  // Only the leading white space matters: no "]" can follow in the trailing white space, and most
  // lines are speech, which the first character already rules out.
  std::string_view t = line;
  while (!t.empty()) {
    const Utf8Char c = decode_utf8_char(t, 0);
    if (c.code_point < 0 || !is_unicode_whitespace(static_cast<char32_t>(c.code_point))) break;
    t.remove_prefix(c.length);
  }
  if (!t.starts_with('[')) return {};
  const size_t close = t.find(']', 1);
  if (close == std::string_view::npos) return {};
  const std::string_view bracket = t.substr(1, close - 1);
  const size_t space = bracket.rfind(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view name = trim_whitespace(bracket.substr(0, space));
  const std::string_view stamp = trim_whitespace(bracket.substr(space + 1));
  if (!is_time_stamp(stamp)) return {};
  if (name.empty() || name.size() > MAX_ENTITY_FIELD_BYTES) return {};
  return name;
}

std::string title_case_name(std::string_view name) {
  std::string out;
  // Nearly every name is ASCII, and a transcript may name a million speakers: such a name is
  // cased in one pass, as the word-by-word path below would case it.
  if (is_ascii(name)) {
    out.reserve(name.size());
    bool in_word = false;
    for (const char ch : name) {
      if (is_unicode_whitespace(static_cast<char32_t>(ch))) {
        in_word = false;
      } else if (in_word) {
        out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
      } else {
        if (!out.empty()) out.push_back(' ');
        out.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
        in_word = true;
      }
    }
    return out;
  }
  for (std::string_view word : split_words(name)) {
    if (!out.empty()) out.push_back(' ');
    out += title_case_words(word);
  }
  return out;
}

// The speakers listed so far, found by their text. A transcript may name a million of them: a table
// of their positions costs one slot each, where a set of strings costs a node and a copy.
class SpeakerIndex {
 public:
  // True when the last name is new, and it is then held; false when an earlier name is the same text.
  bool add_last(const std::vector<std::string>& names) {
    if ((held_ + 1) * 2 > slots_.size()) rehash(names, std::max<size_t>(64, slots_.size() * 2));
    const std::string& name = names.back();
    for (size_t i = slot_of(name);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        slots_[i] = names.size();
        ++held_;
        return true;
      }
      if (names[slots_[i] - 1] == name) return false;
    }
  }

 private:
  size_t slot_of(std::string_view name) const { return std::hash<std::string_view>{}(name) & (slots_.size() - 1); }

  void rehash(const std::vector<std::string>& names, size_t size) {
    const std::vector<size_t> old = std::exchange(slots_, std::vector<size_t>(size, 0));
    for (const size_t position : old) {
      if (position == 0) continue;
      size_t i = slot_of(names[position - 1]);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = position;
    }
  }

  std::vector<size_t> slots_;  // a name's position in the list plus 1; 0 is a free slot
  size_t held_ = 0;
};

SpeakerAttribution manual_entry(const SpeakerCorrection& correction) {
  return SpeakerAttribution{correction.speaker_label, correction.speaker_name, Confidence::High,
                            AttributionSource{AttributionSource::Variant::Manual, {}}};
}

}  // namespace

TranscriptSpeakers scan_transcript_speakers(std::string_view body) {
  TranscriptSpeakers found;
  SpeakerIndex speakers;
  // Transcripts repeat a few names on every line. A name outside ASCII written exactly as before
  // gives the same speaker, which is already listed, so it is not title-cased again. Views into
  // `body`.
  std::unordered_set<std::string_view> seen_names;
  uint64_t name_bytes = 0;  // each name is in the body, so the total is bounded by its size
  LineReader lines(body);
  std::string_view line;
  for (; lines.next(line); ++found.lines) {
    const std::string_view name = speaker_name_of_line(line);
    if (name.empty() || (!is_ascii(name) && !seen_names.insert(name).second)) continue;
    found.names.push_back(title_case_name(name));
    if (!speakers.add_last(found.names)) {
      found.names.pop_back();
      continue;
    }
    const std::string& speaker = found.names.back();
    name_bytes += speaker.size();
    found.first_lines.push_back(found.lines);
    if (found.names.size() > MAX_PROJECTION_ITEMS || name_bytes > MAX_ENTITY_STRING_BYTES ||
        speaker.size() > MAX_ENTITY_FIELD_BYTES) {
      found.over_budget = true;
      ++found.lines;
      break;
    }
  }
  return found;
}

GraphStatus charge_transcript_speakers(const TranscriptSpeakers& speakers, const CorpusBudget& budget,
                                       ProjectionCounters& counters) {
  // The deadline is read before every line, as a pass that charged while it read would.
  size_t line = 0;
  auto lines_up_to = [&](size_t end) -> GraphStatus {
    for (; line < end; ++line) {
      if (deadline_passed(budget.deadline)) return corpus_budget_exhausted();
    }
    return {};
  };
  for (size_t i = 0; i < speakers.names.size(); ++i) {
    PELLORA_RETURN_IF_ERROR(lines_up_to(speakers.first_lines[i] + 1));
    PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, 1, budget.deadline));
    PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, speakers.names[i].size(), budget.deadline));
  }
  return lines_up_to(speakers.lines);
}

GraphResult<std::vector<std::string>> extract_transcript_speakers(std::string_view body, const CorpusBudget& budget,
                                                                  ProjectionCounters& counters) {
  TranscriptSpeakers speakers = scan_transcript_speakers(body);
  PELLORA_RETURN_IF_ERROR(charge_transcript_speakers(speakers, budget, counters));
  return std::move(speakers.names);
}

EffectiveSpeakerMap apply_speaker_corrections(std::span<const SpeakerAttribution> speaker_map,
                                              std::span<const SpeakerCorrection> corrections,
                                              std::span<const std::string> transcript_speakers) {
  EffectiveSpeakerMap map(speaker_map.begin(), speaker_map.end());
  // A correction renames the first entry holding its label. Labels never change, so the first
  // position of each label is known up front and only appended entries add to it. The keys view
  // the caller's entries and corrections, never `map`, whose storage moves as it grows.
  std::unordered_map<std::string_view, size_t> first_by_label;
  for (size_t i = 0; i < speaker_map.size(); ++i) first_by_label.emplace(speaker_map[i].speaker_label, i);
  std::unordered_set<std::string> lower_speakers;
  for (const std::string& speaker : transcript_speakers) lower_speakers.insert(ascii_lower(speaker));
  for (const SpeakerCorrection& correction : corrections) {
    if (const auto it = first_by_label.find(correction.speaker_label); it != first_by_label.end()) {
      SpeakerAttribution& entry = map[it->second];
      entry.name = correction.speaker_name;
      entry.confidence = Confidence::High;
      entry.source = AttributionSource{AttributionSource::Variant::Manual, {}};
    } else if (lower_speakers.contains(ascii_lower(correction.speaker_label))) {
      first_by_label.emplace(correction.speaker_label, map.size());
      map.push_back(manual_entry(correction));
    }
  }
  return map;
}

std::unordered_set<std::string> confident_speaker_label_slugs(const EffectiveSpeakerMap& map) {
  std::unordered_set<std::string> slugs;
  for (const auto& entry : map) {
    if (entry.confidence == Confidence::High) slugs.insert(slugify(entry.speaker_label));
  }
  return slugs;
}

std::string map_speaker_label(const EffectiveSpeakerMap& map, std::string_view text) {
  for (const auto& entry : map) {
    if (entry.confidence == Confidence::High && equals_ascii_ignore_case(entry.speaker_label, text)) return entry.name;
  }
  return std::string(text);
}

}  // namespace pellora::graph
