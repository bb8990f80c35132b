// libyaml's bare event parse: the floor that front matter reading is measured against.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellora::bench {

// Reads every event of the text, freeing each as soon as it is read; returns the number of events.
// Aborts on a YAML error: a floor over text that does not parse would measure nothing.
size_t parse_yaml_events(std::string_view text);

}  // namespace pellora::bench
