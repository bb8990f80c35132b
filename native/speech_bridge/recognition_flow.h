// The recognition of one request over the speech framework: the system and framework checks, the
// recording as a PCM buffer, and the speech or dictation flow with its asset statuses, optional asset
// installation, analysis and result collection. run_transcription (transcription_runner.h) is the
// entry; these are its parts that stand on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/speech/speech_framework.h"

namespace pellora::speech_bridge {

// "unsupported", "supported", "downloading", "installed", or "unknown" for any value the framework
// did not define.
std::string_view asset_status_name(platform::speech::AssetStatus status);

// Whether the running system is at least that version. Without the framework library there is no
// such system: false.
bool running_system_at_least(int major, int minor, int patch);

// Nothing to do when the modules' assets are installed; otherwise asks for an installation request
// and runs it. Fails with the framework's error, or when no request is offered.
Status ensure_assets_installed(const platform::speech::SpeechModules& modules);

// Recognition from now on gives up when CLOCK_MONOTONIC reaches `deadline_ns`, and the request is
// answered with a failure; none (the default) lets it run to the end. The speech worker sets it at its
// start, so that a recording too long for the machine is answered before the worker's wall-clock
// ceiling ends it.
void set_recognition_deadline(std::optional<uint64_t> deadline_ns);

}  // namespace pellora::speech_bridge
