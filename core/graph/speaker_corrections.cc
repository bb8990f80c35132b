#include "core/graph/speaker_corrections.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

using markdown::AttributionSource;
using markdown::Confidence;
using markdown::SpeakerAttribution;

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
  for (std::string_view word : split_words(name)) {
    if (!out.empty()) out.push_back(' ');
    out += title_case_words(word);
  }
  return out;
}

SpeakerAttribution manual_entry(const SpeakerCorrection& correction) {
  return SpeakerAttribution{correction.speaker_label, correction.speaker_name, Confidence::High,
                            AttributionSource{AttributionSource::Variant::Manual, {}}};
}

}  // namespace

TranscriptSpeakers scan_transcript_speakers(std::string_view body) {
  TranscriptSpeakers found;
  std::unordered_set<std::string> seen;
  // Transcripts repeat a few names on every line. A name written exactly as before gives the same
  // speaker, which is already listed, so it is not title-cased again. Views into `body`.
  std::unordered_set<std::string_view> seen_names;
  LineReader lines(body);
  std::string_view line;
  for (; lines.next(line); ++found.lines) {
    const std::string_view name = speaker_name_of_line(line);
    if (name.empty() || !seen_names.insert(name).second) continue;
    std::string speaker = title_case_name(name);
    if (!seen.insert(speaker).second) continue;
    found.names.push_back(std::move(speaker));
    found.first_lines.push_back(found.lines);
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
