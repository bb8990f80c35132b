// Built into a program that uses the speech framework: opens the library when the program starts,
// before its main function and so before anything that limits what the program may open. The build
// says where the library lies relative to the program (PELLORA_SPEECH_FRAMEWORK_FOLDER); a program
// built without the library, or a copy of the program elsewhere, finds none there.
#include <malloc.h>

#include <cstdlib>

#include "platform/speech/framework_loader.h"

namespace {

// The framework's threads would each get an allocator arena of their own, and each arena reserves
// 64 MiB of address space up front: with the task pool and the decoders that is several hundred MiB
// of the speech worker's 1 GiB headroom reserved and never used. Two arenas serve them as well.
constexpr int ALLOCATOR_ARENAS = 2;

// Memory that runs out this early is the program's start-up failing: it ends with status 70, as a worker
// whose start-up fails does, rather than with an abort before its main function (nor does it run on as
// if the library were missing, which would answer every request as a device without speech support).
constexpr int EXIT_STARTUP_FAILURE = 70;

__attribute__((constructor)) void load_speech_framework_at_start() {
  mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
  try {
    pellora::platform::speech::load_speech_framework(PELLORA_SPEECH_FRAMEWORK_FOLDER);
  } catch (...) {
    std::_Exit(EXIT_STARTUP_FAILURE);
  }
}

}  // namespace
