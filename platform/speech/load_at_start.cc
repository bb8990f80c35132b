// Built into a program that uses the speech framework: opens the library when the program starts,
// before its main function and so before anything that limits what the program may open. The build
// says where the library lies relative to the program (PELLORA_SPEECH_FRAMEWORK_FOLDER); a program
// built without the library, or a copy of the program elsewhere, finds none there.
#include <malloc.h>

#include "platform/speech/framework_loader.h"

namespace {

// The framework's threads would each get an allocator arena of their own, and each arena reserves
// 64 MiB of address space up front: with the task pool and the decoders that is several hundred MiB
// of the speech worker's 1 GiB headroom reserved and never used. Two arenas serve them as well.
constexpr int ALLOCATOR_ARENAS = 2;

__attribute__((constructor)) void load_speech_framework_at_start() {
  mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
  pellora::platform::speech::load_speech_framework(PELLORA_SPEECH_FRAMEWORK_FOLDER);
}

}  // namespace
