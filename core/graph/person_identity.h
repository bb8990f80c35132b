// Person identity: turns the many ways notes name people (attendee lists, free-text lists, entity
// links, transcript speaker labels, the desktop application's known people) into one person each.
//
// Every operation is a pure function of its arguments. A PeopleIndex lives for one note. Trimming,
// words and the lower-casing modes are those of text_keys.h; all other comparisons are byte
// comparisons unless a function says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellora::graph {

inline constexpr std::array<std::string_view, 17> ROLE_TITLES = {
    "engineering manager", "technical lead",     "engineering lead",  "product manager",   "project manager",
    "product lead",        "design lead",        "senior engineer",   "lead engineer",     "principal engineer",
    "backend engineer",    "frontend engineer",  "software engineer", "core team",         "team member",
    "team lead",           "tech lead"};

inline constexpr std::array<std::string_view, 36> PLACEHOLDER_NAMES = {
    "all",         "none",         "none identified", "not identified", "unknown",      "unknown speaker",
    "unnamed",     "unassigned",   "everyone",        "everybody",      "anyone",       "someone",
    "somebody",    "nobody",       "no one",          "team",           "the team",     "team member",
    "team members", "group",       "the group",       "others",         "attendee",     "attendees",
    "participant", "participants", "speaker",         "speakers",       "devops",       "chatbot",
    "qa engineer", "chatbot owner", "chatbot owner developer", "new member", "new qa member",
    "additional devops team members"};

inline constexpr std::array<std::string_view, 39> GENERIC_NAME_WORDS = {
    "team",     "teams",      "group",      "groups",     "devops",  "ops",      "qa",       "member",
    "members",  "new",        "additional", "the",        "a",       "an",       "engineering",
    "engineer", "developer",  "dev",        "owner",      "manager", "lead",     "leads",    "staff",
    "crew",     "admin",      "intern",     "analyst",    "designer", "consultant", "chatbot", "bot",
    "others",   "attendees",  "participants", "speaker",  "speakers", "unknown", "unnamed",  "unassigned"};

// True when the text (lower-cased, "-" as spaces, trimmed, leading "the ", "a ", "an " removed)
// contains one of ROLE_TITLES: ‘a senior engineer at Acme’ is one, ‘Acme’ is not.
bool is_role_descriptor(std::string_view text);

// The name without a trailing role: ‘Ana, the product manager’, ‘Ana (Tech Lead)’,
// ‘Ana - design lead’, ‘Ana from the core team’ and ‘Ana Lima product manager’ all give the name
// before the role. Returns the name unchanged (not even trimmed) when no rule applies; may return
// an empty text when a separator starts the name.
std::string strip_role_suffix(std::string_view name);

// Trims the name, then strips roles and trailing speaker numbers until nothing changes:
// ‘Ana Lima - Speaker 2’ gives ‘Ana Lima’, ‘Speaker 3’ an empty text.
std::string clean_speaker_label(std::string_view name);

// False for empty names, placeholders (‘unknown speaker’, ‘the team’) and names of several words
// that are all generic (‘devops crew’); a single word is always plausible.
bool is_plausible_person_name(std::string_view name);

// Which of two names of one person to show: slug match first, then more words, then more
// characters, then the smaller lower-cased form, then the smaller raw text; the stored name on
// full equality. Returns a copy of the winner.
std::string choose_display_name(std::string_view slug, std::string_view stored_name, std::string_view new_name);

}  // namespace pellora::graph
