// The programs' side of framework_calls.h: the framework's calls, each forwarded through the table of
// the loaded library. Nothing here is built into the library itself.
#include "platform/speech/framework_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/speech/framework_calls.h"
#include "platform/speech/library_image.h"

namespace pellora::platform::speech {

namespace {

std::atomic<const SpeechFrameworkCalls*> found_calls{nullptr};

// The table of the loaded library, looked up once it is loaded; none before that or when its layout
// is another.
const SpeechFrameworkCalls* loaded_calls() {
  const SpeechFrameworkCalls* calls = found_calls.load(std::memory_order_acquire);
  if (calls != nullptr) return calls;
  calls = static_cast<const SpeechFrameworkCalls*>(dlsym(RTLD_DEFAULT, SPEECH_FRAMEWORK_CALLS_SYMBOL));
  if (calls == nullptr || calls->layout != SPEECH_FRAMEWORK_CALLS_LAYOUT) return nullptr;
  found_calls.store(calls, std::memory_order_release);
  return calls;
}

// Callers prove the framework loaded before their first call (its type items are looked up first);
// a call without it is a fault of the program, not a state to recover from.
const SpeechFrameworkCalls& calls() {
  const SpeechFrameworkCalls* table = loaded_calls();
  if (table == nullptr) std::abort();
  return *table;
}

}  // namespace

bool load_speech_framework(const std::string& folder) {
  if (loaded_calls() != nullptr) return true;
  // The program's own file, not a run path: a run path is the caller's, and a sanitizer that stands
  // in for dlopen would be the caller.
  std::error_code failed;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return false;
  const std::filesystem::path library = program.parent_path() / folder / SPEECH_FRAMEWORK_LIBRARY;
  // A file cut short would end the process inside dlopen; it is a library that is not there.
  if (!library_image_is_whole(library)) return false;
  // The handle is kept for the life of the process: the library is never closed.
  if (dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) return false;
  return loaded_calls() != nullptr;
}

bool speech_framework_loaded() { return loaded_calls() != nullptr; }

std::optional<std::string> loaded_speech_framework_path() {
  Dl_info info{};
  const SpeechFrameworkCalls* table = loaded_calls();
  if (table == nullptr || dladdr(table, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return std::string(info.dli_fname);
}

bool system_version_at_least(int major, int minor, int patch) {
  return calls().system_version_at_least(major, minor, patch);
}

std::shared_ptr<SpeechModule> make_speech_transcriber(std::string_view locale_identifier,
                                                      OptionSet<TranscriptionOption> transcription_options,
                                                      OptionSet<ReportingOption> reporting_options,
                                                      OptionSet<ResultAttributeOption> attribute_options) {
  return calls().make_speech_transcriber(locale_identifier, transcription_options, reporting_options,
                                         attribute_options);
}

std::shared_ptr<SpeechModule> make_dictation_transcriber(std::string_view locale_identifier,
                                                         OptionSet<ContentHint> content_hints,
                                                         OptionSet<TranscriptionOption> transcription_options,
                                                         OptionSet<ReportingOption> reporting_options,
                                                         OptionSet<ResultAttributeOption> attribute_options) {
  return calls().make_dictation_transcriber(locale_identifier, content_hints, transcription_options,
                                            reporting_options, attribute_options);
}

bool speech_transcriber_is_available() { return calls().speech_transcriber_is_available(); }

Task<AssetStatus> asset_inventory_status(const SpeechModules& modules) {
  return calls().asset_inventory_status(modules);
}

Task<Result<std::shared_ptr<AssetInstallationRequest>>> asset_installation_request(const SpeechModules& modules) {
  return calls().asset_installation_request(modules);
}

std::shared_ptr<SpeechAnalyzer> make_speech_analyzer(SpeechModules modules,
                                                     std::optional<SpeechAnalyzerOptions> options) {
  return calls().make_speech_analyzer(std::move(modules), options);
}

Task<std::optional<AudioFormat>> best_available_audio_format(const SpeechModules& modules,
                                                             std::optional<AudioFormat> considering) {
  return calls().best_available_audio_format(modules, considering);
}

std::string speech_model_root() { return calls().speech_model_root(); }

void set_speech_model_root_for_testing(std::string root) {
  calls().set_speech_model_root_for_testing(std::move(root));
}

void set_decoding_pause_for_testing(uint64_t nanoseconds_per_block) {
  calls().set_decoding_pause_for_testing(nanoseconds_per_block);
}

std::unique_ptr<AudioConverter> make_audio_converter(const AudioFormat& from, const AudioFormat& to) {
  return calls().make_audio_converter(from, to);
}

void submit_to_task_pool(std::shared_ptr<PoolJob> job) { calls().submit_to_task_pool(std::move(job)); }

bool current_thread_is_in_task_pool() { return calls().current_thread_is_in_task_pool(); }

}  // namespace pellora::platform::speech
