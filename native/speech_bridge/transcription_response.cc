/*
 * Builds the bridge's transcription answer and writes it as one compact JSON object.
 * encode_transcription_response first checks every text in the record for valid UTF-8: the
 * strings, each segment text, each note, and the error when set. If any check fails it refuses the
 * whole record; otherwise it writes keys in field order. make_failure_response fills a record for
 * a failed run, taking the module id from module_id_for_mode and the system text from
 * operating_system_version_text.
 */
#include "native/speech_bridge/transcription_response.h"

#include <sys/utsname.h>

#include "json/value.h"
#include "json/writer.h"
#include "base/utf8_repair.h"

namespace pellora::speech_bridge {

std::string_view module_id_for_mode(std::string_view mode) {
  // Only the exact text "dictation" picks the dictation module, so "Dictation" or an empty mode
  // gets "speech-transcriber".
  return mode == "dictation" ? "dictation-transcriber" : "speech-transcriber";
}

namespace {

// Covers every string the writer emits, so a bad byte is caught before any JSON is produced rather
// than partway through.
bool all_texts_valid(const BridgeTranscriptionResponse& r) {
  for (const std::string* text : {&r.kind, &r.module_id, &r.locale, &r.os_version, &r.asset_status_before,
                                  &r.asset_status_after, &r.transcript}) {
    if (!json::is_valid_utf8(*text)) return false;
  }
  for (const BridgeTranscriptSegment& segment : r.segments) {
    if (!json::is_valid_utf8(segment.text)) return false;
  }
  for (const std::string& note : r.notes) {
    if (!json::is_valid_utf8(note)) return false;
  }
  return !r.error || json::is_valid_utf8(*r.error);
}

}  // namespace

Result<std::string> encode_transcription_response(const BridgeTranscriptionResponse& r) {
  // Because the check runs first, a failure returns only the error and never a half-written
  // object.
  if (!all_texts_valid(r)) return make_error("a transcription answer text is not valid UTF-8");
  std::string out;
  json::Writer w(&out);
  w.begin_object();
  w.key("kind");
  w.string(r.kind);
  w.key("schemaVersion");
  w.u64(r.schema_version);
  w.key("moduleId");
  w.string(r.module_id);
  w.key("locale");
  w.string(r.locale);
  w.key("ensureAssets");
  w.boolean(r.ensure_assets);
  w.key("osVersion");
  w.string(r.os_version);
  w.key("runtimeSupported");
  w.boolean(r.runtime_supported);
  w.key("assetStatusBefore");
  w.string(r.asset_status_before);
  w.key("assetStatusAfter");
  w.string(r.asset_status_after);
  w.key("totalElapsedMs");
  w.u64(r.total_elapsed_ms);
  // An unset optional leaves the key out entirely rather than writing null, and the reader accepts
  // either.
  if (r.first_result_elapsed_ms) {
    w.key("firstResultElapsedMs");
    w.u64(*r.first_result_elapsed_ms);
  }
  w.key("transcript");
  w.string(r.transcript);
  w.key("wordCount");
  w.u64(r.word_count);
  w.key("segments");
  w.begin_array();
  for (const BridgeTranscriptSegment& segment : r.segments) {
    w.begin_object();
    w.key("startMs");
    w.u64(segment.start_ms);
    w.key("durationMs");
    w.u64(segment.duration_ms);
    w.key("text");
    w.string(segment.text);
    w.end_object();
  }
  w.end_array();
  w.key("notes");
  w.begin_array();
  for (const std::string& note : r.notes) w.string(note);
  w.end_array();
  // The error key is last and likewise left out when unset.
  if (r.error) {
    w.key("error");
    w.string(*r.error);
  }
  w.end_object();
  return out;
}

BridgeTranscriptionResponse make_failure_response(std::string_view mode, std::string_view locale, bool ensure_assets,
                                                  std::string error_text) {
  BridgeTranscriptionResponse r;
  r.module_id = module_id_for_mode(mode);
  r.locale = locale;
  r.ensure_assets = ensure_assets;
  r.os_version = operating_system_version_text();
  // A failure record keeps the default kind and schema version, zero timings with no first-result
  // time, and empty transcript, segments and notes.
  r.runtime_supported = false;
  r.asset_status_before = "unknown";
  r.asset_status_after = "unknown";
  r.error = std::move(error_text);
  return r;
}

std::string operating_system_version_text() {
  struct utsname names {};
  // If uname fails, the text is just "unknown", with no release part.
  if (uname(&names) != 0) return "unknown";
  // The kernel's texts are bytes, not promised UTF-8.
  return with_invalid_utf8_replaced(std::string(names.sysname) + " " + names.release);
}

}  // namespace pellora::speech_bridge
