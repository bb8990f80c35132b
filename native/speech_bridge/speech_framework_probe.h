// Proves that the speech framework's types are there before the bridge uses any of them: the
// framework is optional at link time, so a system without it still runs the worker and gets a
// failure answer instead of a crash.
#pragma once

namespace pellora::speech_bridge {

// Resolves an exported symbol by name; null when no loaded image exports it.
using SymbolLookup = void* (*)(const char* name);

// dlsym over every image loaded into the process (RTLD_DEFAULT).
void* lookup_loaded_symbol(const char* name);

// True when every name of REQUIRED_SPEECH_SYMBOLS resolves through `lookup`; asks in table order and
// stops at the first that does not.
bool speech_framework_types_present(SymbolLookup lookup);

}  // namespace pellora::speech_bridge
