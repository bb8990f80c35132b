/*
 * Runs libyaml's event parser over the whole text and counts events, giving the baseline cost that
 * front matter reading is compared against.
 */
#include "bench/common/yaml_floor.h"

#include <yaml.h>

#include <cstdlib>

namespace pellora::bench {

size_t parse_yaml_events(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) std::abort();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  size_t events = 0;
  while (true) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) std::abort();
    // The stream-end event is counted too, before the loop stops on it.
    ++events;
    // The type is read before yaml_event_delete frees the event, so the end test never looks at
    // freed memory.
    const bool done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (done) break;
  }
  yaml_parser_delete(&parser);
  return events;
}

}  // namespace pellora::bench
