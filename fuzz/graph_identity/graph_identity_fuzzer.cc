// Asserts: slugs are stable, trimming idempotent, labels never grow, and resolved people have slugs.
//
// In full: slugs are stable (a slug slugifies to itself, no leading, trailing or doubled "-"), trimming is
// idempotent, cleaned speaker labels never grow, every resolved person has a slug and a speaker map keeps every
// speaker, for any note text fed through the name keys, identity, speakers and front matter admission.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/rebuild/frontmatter_admission.h"
#include "core/graph/identity/person_identity.h"
#include "core/graph/rebuild/speaker_corrections.h"
#include "core/graph/index/text_keys.h"
#include "fuzz/common/fuzz_check.h"

namespace {

std::string fixed_offset() { return "+01:00"; }


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellora::graph;
  using pellora::trim_whitespace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string slug = slugify(text);
  check(slug.empty() || (slug.front() != '-' && slug.back() != '-'));
  check(slug.find("--") == std::string::npos);
  check(slugify(slug) == slug);
  (void)name_key_fold(text);
  (void)keep_alphanumerics(text);
  (void)extract_topic_keywords(text);
  (void)title_case_words(text);
  (void)normalize_text_key(text);
  const std::string_view trimmed = trim_whitespace(text);
  check(trim_whitespace(trimmed) == trimmed);

  check(clean_speaker_label(text).size() <= text.size());
  (void)is_plausible_person_name(text);

  std::vector<std::string> names;
  LineReader lines(text);
  std::string_view line;
  while (lines.next(line) && names.size() < 64) names.emplace_back(line);
  std::vector<EntityRef> people;
  for (size_t i = 0; i + 1 < names.size(); i += 2) people.push_back(EntityRef{names[i], names[i + 1], {names[0]}});
  const PeopleIndex index = build_people_index(people, names);
  for (const std::string& name : names) {
    if (auto person = resolve_or_new_person(index, name)) check(!person->slug.empty());
    (void)choose_display_name(slug, name, text);
  }
  for (const EntityRef& entity : people) {
    if (auto resolved = resolve_vocabulary_entity(index, entity)) check(!resolved->slug.empty());
  }

  ProjectionCounters counters;
  auto speakers = extract_transcript_speakers(text, CorpusBudget{MonotonicInstant::max()}, counters);
  if (speakers.ok()) {
    std::vector<SpeakerCorrection> corrections;
    for (const std::string& s : *speakers) corrections.push_back({s, std::string(text.substr(0, 16))});
    const EffectiveSpeakerMap map = apply_speaker_corrections({}, corrections, *speakers);
    check(map.size() == speakers->size());
    (void)confident_speaker_label_slugs(map);
    (void)map_speaker_label(map, text);
  }

  (void)prescan_frontmatter_aliases(text);
  (void)admit_note_frontmatter(text, &fixed_offset);
  return 0;
}
