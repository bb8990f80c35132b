/*
 * Checks that SPEECH_WORKER_PARAMS carries the speech request processor, the worker's subject, its
 * 180-second wall-clock ceiling, the request and response byte bounds from the frame format, and
 * zero-filling of the request.
 */
#include "core/apple_speech_worker/speech_worker.h"

#include <gtest/gtest.h>


#include "core/apple_speech_worker/speech_request_format.h"

namespace pellora::apple_speech_worker {
namespace {

TEST(SpeechWorker, ParamsCarryTheSpeechProcessorAndTheFrameBudgets) {
  EXPECT_EQ(SPEECH_WORKER_PARAMS.request_processor, &process_speech_request);
  EXPECT_EQ(SPEECH_WORKER_PARAMS.subject, "Apple Speech worker");
  EXPECT_EQ(SPEECH_WORKER_PARAMS.wall_clock_ceiling_secs, 180u);
  EXPECT_EQ(SPEECH_WORKER_PARAMS.max_request_bytes, MAX_SPEECH_REQUEST_BYTES);
  EXPECT_EQ(SPEECH_WORKER_PARAMS.max_response_bytes, MAX_BRIDGE_RESPONSE_BYTES);
  EXPECT_TRUE(SPEECH_WORKER_PARAMS.zero_fill_request);
}

}  // namespace
}  // namespace pellora::apple_speech_worker
