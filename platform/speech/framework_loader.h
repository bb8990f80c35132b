// Opening the speech framework library, as the system's loader opens a weakly linked framework when a
// program starts: a program that uses the framework calls load_speech_framework before anything that
// limits what it may open (the speech worker's ceilings and sandbox), and afterwards only looks up
// what is loaded. A library that cannot be opened (missing, cut short, or its own libraries missing)
// leaves the framework absent; nothing fails.
#pragma once

#include <optional>
#include <string>

namespace pellora::platform::speech {

// The file name of the library.
inline constexpr const char* SPEECH_FRAMEWORK_LIBRARY = "libpellora_speech_framework.so";

// Opens the library from `folder` (relative to the folder of the running program's file), with its
// symbols global, so that lookups over all loaded images find its type items. Returns whether it is
// loaded; once it is, calling again does nothing more.
bool load_speech_framework(const std::string& folder);

// The file the loaded library was opened from, for rules about what the program may still read after
// its start; none when it is not loaded.
std::optional<std::string> loaded_speech_framework_path();

// Whether the library's call table is among the loaded images. Every call of the framework's headers
// made by a program requires it.
bool speech_framework_loaded();

}  // namespace pellora::platform::speech
