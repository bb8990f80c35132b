// Built into a program that uses the speech framework: opens the library when the program starts,
// before its main function and so before anything that limits what the program may open.
#include "platform/speech/framework_loader.h"

namespace {

__attribute__((constructor)) void load_speech_framework_at_start() {
  pellora::platform::speech::load_speech_framework();
}

}  // namespace
