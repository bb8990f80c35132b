/*
 * Finds the pocketsphinx model files for a locale, reports how ready those files are, and builds
 * transcriber modules that hold only their locale, options and a fresh results stream. The model
 * root is one process-wide string behind a mutex. model_files_for_locale reads it at each call,
 * and model_status_for_locale checks the files it names with stat. The inventory and audio-format
 * calls each return a started Task. The inventory takes the minimum over all modules, which relies
 * on the order of AssetStatus values.
 */
#include "platform/speech/speech_framework.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/speech/speech_models.h"

namespace pellora::platform::speech {

// Answers whether 26.0.0 is not lexicographically below the asked triple. For 11,5,9 the first
// element decides (26 > 11), so the answer is true. For 26,0,1 the first two elements tie and
// patch 0 < 1, so the answer is false.
bool system_version_at_least(int major, int minor, int patch) {
  constexpr int VERSION[3] = {26, 0, 0};
  const int asked[3] = {major, minor, patch};
  return !std::lexicographical_compare(VERSION, VERSION + 3, asked, asked + 3);
}

namespace {

// Both the reader and the test setter take this lock, so a read never sees a string that is half
// assigned.
std::mutex model_root_lock;
std::string& model_root_value() {
  // The string is allocated once and never deleted, so it is still usable by callers that run
  // during static destruction.
  static std::string* root = new std::string("/usr/share/pocketsphinx/model");
  return *root;
}

// A failing stat, such as a missing path, counts as absent. S_ISREG also rejects directories.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Lowercases and turns underscores into hyphens, so "en_US", "EN-us" and "en-US" all become
// "en-us". The cast to unsigned char keeps tolower defined for bytes above 127.
std::string canonical_locale(std::string_view identifier) {
  std::string out;
  for (char c : identifier) {
    out.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Does no recognition itself; an analyzer reaches its locale, options and results through the
// SpeechModule accessors.
class Transcriber final : public SpeechModule {
 public:
  Transcriber(std::string_view locale, OptionSet<ReportingOption> reporting, OptionSet<ResultAttributeOption> attributes)
      : locale_(locale),
        reporting_(reporting),
        attributes_(attributes),
        results_(std::make_shared<TranscriptionResults>()) {}

  const std::string& locale_identifier() const override { return locale_; }
  std::shared_ptr<TranscriptionResults> results() const override { return results_; }
  const OptionSet<ReportingOption>& reporting_options() const override { return reporting_; }
  const OptionSet<ResultAttributeOption>& attribute_options() const override { return attributes_; }

 private:
  std::string locale_;
  OptionSet<ReportingOption> reporting_;
  OptionSet<ResultAttributeOption> attributes_;
  std::shared_ptr<TranscriptionResults> results_;
};

}  // namespace

std::string speech_model_root() {
  const std::lock_guard<std::mutex> held(model_root_lock);
  return model_root_value();
}

void set_speech_model_root_for_testing(std::string root) {
  const std::lock_guard<std::mutex> held(model_root_lock);
  model_root_value() = std::move(root);
}

// Only "en-us", after canonicalisation, has models. A root of /r gives /r/en-us/en-us,
// /r/en-us/en-us.lm.bin and /r/en-us/cmudict-en-us.dict. The root is read here, so a test's change
// applies to later calls.
std::optional<ModelFiles> model_files_for_locale(std::string_view locale_identifier) {
  if (canonical_locale(locale_identifier) != "en-us") return std::nullopt;
  const std::string folder = speech_model_root() + "/en-us/";
  return ModelFiles{folder + "en-us", folder + "en-us.lm.bin", folder + "cmudict-en-us.dict"};
}

AssetStatus model_status_for_locale(std::string_view locale_identifier) {
  const std::optional<ModelFiles> files = model_files_for_locale(locale_identifier);
  if (!files) return AssetStatus::unsupported;
  // The acoustic model is a directory, so its mdef file stands for it. All three files must be
  // regular files for the status to be installed.
  const bool present = is_regular_file(files->acoustic_model + "/mdef") && is_regular_file(files->language_model) &&
                       is_regular_file(files->dictionary);
  return present ? AssetStatus::installed : AssetStatus::supported;
}

std::shared_ptr<SpeechModule> make_speech_transcriber(std::string_view locale_identifier,
                                                      OptionSet<TranscriptionOption>,
                                                      OptionSet<ReportingOption> reporting_options,
                                                      OptionSet<ResultAttributeOption> attribute_options) {
  return std::make_shared<Transcriber>(locale_identifier, reporting_options, attribute_options);
}

std::shared_ptr<SpeechModule> make_dictation_transcriber(std::string_view locale_identifier, OptionSet<ContentHint>,
                                                         OptionSet<TranscriptionOption>,
                                                         OptionSet<ReportingOption> reporting_options,
                                                         OptionSet<ResultAttributeOption> attribute_options) {
  // Builds the same Transcriber type as make_speech_transcriber.
  return std::make_shared<Transcriber>(locale_identifier, reporting_options, attribute_options);
}

// The recogniser is part of this library, so the transcriber can always run; whether a locale can
// is the asset inventory's answer.
bool speech_transcriber_is_available() { return true; }

Task<AssetStatus> asset_inventory_status(const SpeechModules& modules) {
  // The task captures a copy of the module list, so the caller's vector may go away. Starting from
  // installed, the highest value, one unsupported locale makes the whole answer unsupported, and
  // an empty list answers installed.
  return Task<AssetStatus>::start([modules] {
    AssetStatus least = AssetStatus::installed;
    for (const std::shared_ptr<SpeechModule>& module : modules) {
      least = std::min(least, model_status_for_locale(module->locale_identifier()));
    }
    return least;
  });
}

// Models cannot be downloaded here: there is never a request to offer.
Task<Result<std::shared_ptr<AssetInstallationRequest>>> asset_installation_request(const SpeechModules&) {
  // Succeeds with a null pointer rather than an error.
  return Task<Result<std::shared_ptr<AssetInstallationRequest>>>::start(
      [] { return Result<std::shared_ptr<AssetInstallationRequest>>(std::shared_ptr<AssetInstallationRequest>()); });
}

Task<std::optional<AudioFormat>> best_available_audio_format(const SpeechModules& modules,
                                                             std::optional<AudioFormat>) {
  // Only emptiness goes into the task. Any non-empty list gets 16-bit mono at the model rate,
  // whatever format was being considered.
  const bool any = !modules.empty();
  return Task<std::optional<AudioFormat>>::start([any]() -> std::optional<AudioFormat> {
    if (!any) return std::nullopt;
    return AudioFormat{MODEL_SAMPLE_RATE_HZ, 1, CommonFormat::int16, true};
  });
}

}  // namespace pellora::platform::speech
