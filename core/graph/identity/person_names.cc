#include "core/graph/identity/person_identity.h"

// The rules for one name on its own: role descriptors and suffixes, speaker labels, plausible person
// names, the display name kept, and the canonical form of an entity. The people index builds on them.

#include <algorithm>
#include <unordered_set>

#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

template <size_t N>
bool is_listed(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Removes trailing whitespace and "-" characters, in any mix.
std::string_view trim_end_whitespace_and_dashes(std::string_view text) {
  while (true) {
    std::string_view head = trim_end_whitespace(text);
    while (head.ends_with('-')) head.remove_suffix(1);
    if (head.size() == text.size()) return head;
    text = head;
  }
}

// Splits at the first occurrence of sep; false when sep does not occur.
bool split_at_first(std::string_view text, std::string_view sep, std::string_view& before, std::string_view& after) {
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + sep.size());
  return true;
}

// The byte position in text that corresponds to position lowered_pos of its string lower-cased
// form, or nothing when lowered_pos falls inside the lower case of one character. Lower-casing
// changes byte lengths outside ASCII (‘İ’ grows, the Kelvin sign shrinks), so positions are mapped
// character by character; each character maps alone to the same length as in context, since the
// only context rule (final sigma) swaps two letters of equal length.
std::optional<size_t> source_position_of_lowered(std::string_view text, size_t lowered_pos) {
  size_t mapped = 0;
  size_t i = 0;
  while (i < text.size() && mapped < lowered_pos) {
    size_t len = 1;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      mapped += 1;
    } else {
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      mapped += lower_case_text(text.substr(i, len)).size();
    }
    i += len;
  }
  if (mapped != lowered_pos) return std::nullopt;
  return i;
}

// Drops "speaker N" (any ASCII case, "speaker" at the start or after a space or "-", then spaces
// and "-", then ASCII digits) from the end of the text, ignoring trailing ASCII whitespace other
// than the vertical tab. Returns the text unchanged when it does not end that way.
std::string_view drop_speaker_number(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const char ch = text[end - 1];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') {
      --end;
    } else {
      break;
    }
  }
  size_t pos = end;
  while (pos > 0 && text[pos - 1] >= '0' && text[pos - 1] <= '9') --pos;
  if (pos == end) return text;
  while (pos > 0 && (text[pos - 1] == ' ' || text[pos - 1] == '-')) --pos;
  constexpr std::string_view SPEAKER = "speaker";
  if (pos < SPEAKER.size()) return text;
  const size_t start = pos - SPEAKER.size();
  if (!equals_ascii_ignore_case(text.substr(start, SPEAKER.size()), SPEAKER)) return text;
  if (start > 0 && text[start - 1] != ' ' && text[start - 1] != '-') return text;
  return trim_end_whitespace_and_dashes(text.substr(0, start));
}

// The key plausibility is judged on: trimmed, lower-cased, "-" as spaces, words joined by one space.
std::vector<std::string> plausibility_words(std::string_view name) {
  const std::string spaced = dashes_to_spaces(lower_case_text(trim_whitespace(name)));
  std::vector<std::string> words;
  for (std::string_view w : split_words(spaced)) words.emplace_back(w);
  return words;
}

size_t count_scalar_values(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

}  // namespace

bool is_role_descriptor(std::string_view text) {
  const std::string spaced = dashes_to_spaces(lower_case_text(text));
  std::string_view rest = trim_whitespace(spaced);
  for (std::string_view article : {std::string_view("the "), std::string_view("a "), std::string_view("an ")}) {
    while (rest.starts_with(article)) rest.remove_prefix(article.size());
  }
  return std::any_of(ROLE_TITLES.begin(), ROLE_TITLES.end(),
                     [&](std::string_view title) { return rest.find(title) != std::string_view::npos; });
}

std::string strip_role_suffix(std::string_view name) {
  std::string_view before;
  std::string_view after;
  if (split_at_first(name, ", ", before, after) && is_role_descriptor(after)) {
    return std::string(trim_whitespace(before));
  }
  if (name.ends_with(')')) {
    const size_t open = name.find(" (");
    if (open != std::string_view::npos) {
      const std::string_view inner = name.substr(open + 2, name.size() - 1 - (open + 2));
      if (is_role_descriptor(trim_whitespace(inner))) return std::string(trim_whitespace(name.substr(0, open)));
    }
  }
  for (std::string_view dash : {std::string_view(" \u2014 "), std::string_view(" \u2013 "), std::string_view(" - ")}) {
    if (split_at_first(name, dash, before, after) && is_role_descriptor(after)) {
      return std::string(trim_whitespace(before));
    }
  }
  for (std::string_view joiner : {std::string_view(" from "), std::string_view(" the ")}) {
    if (split_at_first(name, joiner, before, after)) {
      const std::string_view head = trim_whitespace(before);
      if (!head.empty() && is_role_descriptor(after)) return std::string(head);
    }
  }
  const std::string lowered = dashes_to_spaces(lower_case_text(name));
  for (std::string_view title : ROLE_TITLES) {
    if (lowered.size() <= title.size() || !std::string_view(lowered).ends_with(title)) continue;
    const size_t cut = lowered.size() - title.size();
    if (lowered[cut - 1] != ' ') continue;
    const std::optional<size_t> name_cut = source_position_of_lowered(name, cut);
    if (!name_cut) continue;
    const std::string_view head = trim_end_whitespace_and_dashes(name.substr(0, *name_cut));
    if (!head.empty()) return std::string(head);
  }
  return std::string(name);
}

std::string clean_speaker_label(std::string_view name) {
  std::string current(trim_whitespace(name));
  while (true) {
    const size_t before = current.size();
    std::string stripped = strip_role_suffix(current);
    std::string next(trim_whitespace(drop_speaker_number(stripped)));
    current = std::move(next);
    if (current.size() == before) return current;
  }
}

bool is_plausible_person_name(std::string_view name) {
  const std::vector<std::string> words = plausibility_words(name);
  if (words.empty()) return false;
  std::string key;
  for (const std::string& w : words) {
    if (!key.empty()) key.push_back(' ');
    key += w;
  }
  if (is_listed(PLACEHOLDER_NAMES, key)) return false;
  if (words.size() == 1) return true;
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return !is_listed(GENERIC_NAME_WORDS, w); });
}

std::string choose_display_name(std::string_view slug, std::string_view stored_name, std::string_view new_name) {
  auto rank = [&](std::string_view name) {
    return std::make_tuple(slugify(name) == slug, split_words(name).size(), count_scalar_values(name));
  };
  const auto stored_rank = rank(stored_name);
  const auto new_rank = rank(new_name);
  if (stored_rank != new_rank) return std::string(new_rank > stored_rank ? new_name : stored_name);
  const std::string stored_lower = lower_case_text(stored_name);
  const std::string new_lower = lower_case_text(new_name);
  if (stored_lower != new_lower) return std::string(new_lower < stored_lower ? new_name : stored_name);
  return std::string(new_name < stored_name ? new_name : stored_name);
}

std::optional<EntityRef> canonical_entity_ref(const EntityRef& entity) {
  const std::string_view label = trim_whitespace(entity.label);
  const std::string_view source = label.empty() ? std::string_view(entity.slug) : std::string_view(entity.label);
  std::string display = clean_speaker_label(trim_whitespace(source));
  if (!is_plausible_person_name(display)) return std::nullopt;
  std::string name_slug = slugify(display);
  if (name_slug.empty()) return std::nullopt;
  std::string slug_form = slugify(clean_speaker_label(dashes_to_spaces(entity.slug)));
  const bool more_specific = slug_form.size() > name_slug.size() && slug_form.starts_with(name_slug) &&
                             slug_form[name_slug.size()] == '-';
  EntityRef result;
  result.slug = (slug_form == name_slug || more_specific) ? std::move(slug_form) : std::move(name_slug);
  result.label = std::move(display);
  std::unordered_set<std::string> kept_keys;  // ASCII lower case of the aliases kept; an entry may list many
  for (const std::string& alias : entity.aliases) {
    const std::string_view trimmed = trim_whitespace(alias);
    if (trimmed.empty()) continue;
    if (kept_keys.insert(ascii_lower(trimmed)).second) result.aliases.emplace_back(trimmed);
  }
  return result;
}

}  // namespace pellora::graph
