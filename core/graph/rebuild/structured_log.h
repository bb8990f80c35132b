// A minimal structured logging facade: an event has a level, a target, a message and named
// integer fields. Events go to the installed sink; with none installed (as in the workers)
// nothing is written and emitting costs one atomic load.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pellora::graph {

enum class LogLevel : uint8_t { kError, kWarn, kInfo, kDebug, kTrace };

struct LogField {
  std::string_view name;
  uint64_t value;
};

// Views into the emitter's data; valid only during the sink call.
struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

using LogSink = void (*)(const LogEvent& event);

// Installs `sink` (nullptr removes it) and returns the previous one.
LogSink install_log_sink(LogSink sink);

void emit_log_event(const LogEvent& event);

}  // namespace pellora::graph
