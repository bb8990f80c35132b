// Who spoke in a note: the speaker names of its transcript, and the front matter speaker map
// after the desktop application's later corrections.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/markdown/records.h"

namespace pellora::graph {

// The note's speaker map after the corrections; lives for one note of the rebuild.
using EffectiveSpeakerMap = std::vector<markdown::SpeakerAttribution>;

// The speakers of transcript lines such as ‘[ana lima 00:01:02] Hello’ (a line that, trimmed,
// opens with "[", a name, one space and a time stamp of ASCII digits and at least one ":"), each
// name title-cased word by word, listed once in order of first appearance. Checks the budget's
// deadline before every line and charges one item and the speaker's bytes for every new speaker;
// a failed check ends the rebuild.
GraphResult<std::vector<std::string>> extract_transcript_speakers(std::string_view body, const CorpusBudget& budget,
                                                                  ProjectionCounters& counters);

// The same in two halves, so that the reading can run apart from the ordered charges: the scan
// depends on the body alone; the charge then reads the deadline once per line of the body and
// charges each speaker at its line, failing exactly where the whole pass would.
//
// A transcript whose speakers alone exceed the item or entity-string budget (or name one over the
// field limit) fails its charge whatever came before it, so the scan stops at the first speaker
// whose charge must fail: the charge of what was found fails at that speaker, as it would have
// over the whole body.
struct TranscriptSpeakers {
  std::vector<std::string> names;
  std::vector<size_t> first_lines;  // the line (from 0) where each name first appears
  size_t lines = 0;                 // lines of the body, or up to the last speaker when cut short
  bool over_budget = false;         // cut short: the charge of these names fails
};
TranscriptSpeakers scan_transcript_speakers(std::string_view body);
GraphStatus charge_transcript_speakers(const TranscriptSpeakers& speakers, const CorpusBudget& budget,
                                       ProjectionCounters& counters);

// Applies the corrections in order: the first entry whose label equals the correction's label
// (byte for byte) takes the corrected name with high confidence and manual source; otherwise,
// when a transcript speaker equals the label ASCII case-insensitively, a new high-confidence
// manual entry is appended under the correction's label; otherwise the correction is ignored.
EffectiveSpeakerMap apply_speaker_corrections(std::span<const markdown::SpeakerAttribution> speaker_map,
                                              std::span<const SpeakerCorrection> corrections,
                                              std::span<const std::string> transcript_speakers);

// The slugs of the labels of every high-confidence entry.
std::unordered_set<std::string> confident_speaker_label_slugs(const EffectiveSpeakerMap& map);

// The name of the first high-confidence entry whose label equals the text ASCII
// case-insensitively; otherwise the text itself.
std::string map_speaker_label(const EffectiveSpeakerMap& map, std::string_view text);

}  // namespace pellora::graph
