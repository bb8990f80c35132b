// Which locales the library has models for, and where their files lie under the model root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/speech/speech_framework.h"

namespace pellora::platform::speech {

// The rate the acoustic models were trained at; the analyzer wants its audio at this rate.
inline constexpr double MODEL_SAMPLE_RATE_HZ = 16'000;

// The three parts of a pocketsphinx model set.
struct ModelFiles {
  std::string acoustic_model;  // folder
  std::string language_model;
  std::string dictionary;
};

// The files for a locale the library knows, present or not; none for any other locale. Locale
// identifiers compare without regard to case and with "_" and "-" alike.
std::optional<ModelFiles> model_files_for_locale(std::string_view locale_identifier);

// unsupported, supported (files missing) or installed.
AssetStatus model_status_for_locale(std::string_view locale_identifier);

}  // namespace pellora::platform::speech
