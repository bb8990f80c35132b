/*
 * Checks for the speech framework by resolving each required name in table order, stopping at the
 * first miss; the default lookup searches all loaded images.
 */
#include "native/speech_bridge/speech_framework_probe.h"

#include <dlfcn.h>

#include "native/speech_bridge/speech_framework_symbols.h"

namespace pellora::speech_bridge {

void* lookup_loaded_symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

bool speech_framework_types_present(SymbolLookup lookup) {
  for (const char* name : REQUIRED_SPEECH_SYMBOLS) {
    if (lookup(name) == nullptr) return false;
  }
  return true;
}

}  // namespace pellora::speech_bridge
