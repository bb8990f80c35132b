// The checks of a note the stream tools make before its frame is written, that need none of its text:
// one piece for the builder that holds the notes and the stream that reads them from a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/graph/rebuild/policy_graph_source.h"

namespace pellora::tools {

// A text field of a note's frame: at most 65,536 bytes of UTF-8.
Status check_text_field(std::string_view text, std::string_view what, std::string_view note);

// The identifier: a valid source identifier, as a text field.
Status check_note_identifier(const std::string& identifier);

// The speaker corrections of the note `identifier`: at most 10,000, each label and name a text field.
Status check_note_corrections(const std::string& identifier, const std::vector<graph::SpeakerCorrection>& corrections);

}  // namespace pellora::tools
