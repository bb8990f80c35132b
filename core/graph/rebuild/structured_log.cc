/*
 * Keeps one process-wide sink pointer. Installing swaps it atomically, and emitting calls
 * whichever sink the load sees.
 */
#include "core/graph/rebuild/structured_log.h"

#include <atomic>

namespace pellora::graph {
namespace {

// Created on first use.
std::atomic<LogSink>& installed_sink() {
  static std::atomic<LogSink> sink{nullptr};
  return sink;
}

}  // namespace

LogSink install_log_sink(LogSink sink) { return installed_sink().exchange(sink, std::memory_order_acq_rel); }

void emit_log_event(const LogEvent& event) {
  if (LogSink sink = installed_sink().load(std::memory_order_acquire)) sink(event);
}

}  // namespace pellora::graph
