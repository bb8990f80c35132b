// One note of a graph request, as the engine receives it from the policy graph stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pellora::graph {

// A speaker relabelling made in the desktop application after the note was written.
struct SpeakerCorrection {
  std::string speaker_label;  // the transcript's label of a speaker, at most 65,536 bytes
  std::string speaker_name;   // the person's name for it, at most 65,536 bytes
};

struct PolicyGraphSource {
  // Absolute "/"-separated path whose first component is "__pellora_graph_source"; stored as
  // the meeting path. The stream reader checks its form and its uniqueness in the request.
  std::string identifier;
  // The whole note (front matter and body), valid UTF-8, at most 16,777,216 bytes.
  std::string content;
  // SHA-256 of content, verified by the stream reader before the record exists.
  std::array<uint8_t, 32> content_sha256{};
  // In stream order, at most 10,000.
  std::vector<SpeakerCorrection> corrections;
};

}  // namespace pellora::graph
