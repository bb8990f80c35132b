// The speech worker program and the speech client, as the desktop application meets them: real
// processes, real signatures, the socket transport. Recognition of locales without models answers
// with the failure result; the echo path works in full. Recognition of a real recording is in
// speech_recognition_test.cc.
#include <sys/utsname.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_cursor.h"
#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

using worker_service::make_session_message;
using worker_service::send_session_message;
using worker_service::SessionNonce;
using worker_service::SessionReply;

constexpr uint64_t MAX_SPEECH_REQUEST_BYTES = 38'404'108;
constexpr uint64_t MAX_SAMPLES = 9'600'000;
constexpr uint64_t MAX_ANSWER_BYTES = 4'194'304;

uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string receipt(uint64_t count, std::span<const uint8_t> sample_bytes) {
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(fnv1a64(sample_bytes)));
  return R"({"kind":"transport-acceptance","schemaVersion":1,"sampleCount":)" + std::to_string(count) +
         R"(,"checksum":")" + checksum + R"(","runtimeSupported":false})";
}

std::string metadata(const std::string& mode, const std::string& locale, bool ensure, uint64_t count, bool echo) {
  return R"({"schemaVersion":1,"mode":")" + mode + R"(","locale":")" + locale + R"(","ensureAssets":)" +
         (ensure ? "true" : "false") + R"(,"sampleRateHz":16000,"sampleCount":)" + std::to_string(count) +
         R"(,"transportAcceptanceEcho":)" + (echo ? "true" : "false") + "}";
}

std::vector<uint8_t> frame(const std::string& meta, std::span<const uint8_t> sample_bytes) {
  std::vector<uint8_t> out = {'P', 'A', 'S', 'P', 'C', 'M', '1', 0};
  append_u32_le(out, static_cast<uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), sample_bytes.begin(), sample_bytes.end());
  return out;
}

// Float bits that vary in every byte, so a byte lost or moved changes the checksum.
std::vector<uint8_t> sample_bytes(size_t count) {
  std::vector<uint8_t> out;
  out.reserve(count * 4);
  for (size_t i = 0; i < count; ++i) append_f32_le(out, static_cast<float>((i * 7919) % 20011) / 20011.0f - 0.5f);
  return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The running system's name and release, which the worker's answers carry as "osVersion".
std::string host_os_version() {
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return std::string(names.sysname) + " " + names.release;
}

// The failure answer of a run that failed with `error` (its JSON form).
std::string failure_answer(const std::string& module, const std::string& locale, bool ensure,
                           const std::string& error) {
  return R"({"kind":"transcription","schemaVersion":1,"moduleId":")" + module + R"(","locale":")" + locale +
         R"(","ensureAssets":)" + (ensure ? "true" : "false") + R"(,"osVersion":")" +
         host_os_version() +
         R"(","runtimeSupported":false,"assetStatusBefore":"unknown","assetStatusAfter":"unknown",)"
         R"("totalElapsedMs":0,"transcript":"","wordCount":0,"segments":[],"notes":[],"error":")" + error + "\"}";
}

const std::string NO_INSTALLATION_REQUEST =
    R"(speechFailure(\"No Apple Speech asset installation request was available.\"))";

// One whole session against a fresh speech worker; the worker must end with status 0.
std::string speech_session(const std::vector<uint8_t>& request, const std::string& program = PELLORA_SPEECH_WORKER) {
  auto worker = launch(program);
  if (!worker) return "";
  Object connection = connect(*worker);
  auto response = worker_service::run_worker_session(connection.get(), request, MAX_ANSWER_BYTES);
  EXPECT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(10s)), exit_text(0));
  return response.ok() ? text_of(*response) : "";
}

TEST(SpeechWorkerTest, EchoSessionAnswersTheReceiptOfTheAudioAsItArrived) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  const std::vector<uint8_t> samples = sample_bytes(40'000);  // three chunks
  for (const char* mode : {"speech", "dictation"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(speech_session(frame(metadata(mode, "en-US", true, 40'000, true), samples)), receipt(40'000, samples));
  }
}

TEST(SpeechWorkerTest, TranscriptionForALocaleWithoutModelsAnswersTheFailureResult) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  const std::vector<uint8_t> samples = sample_bytes(16'000);
  EXPECT_EQ(speech_session(frame(metadata("dictation", "en-GB", true, 16'000, false), samples)),
            failure_answer("dictation-transcriber", "en-GB", true, NO_INSTALLATION_REQUEST));
  EXPECT_EQ(speech_session(frame(metadata("dictation", "en-GB", false, 16'000, false), samples)),
            failure_answer("dictation-transcriber", "en-GB", false,
                           R"(speechFailure(\"DictationTranscriber unsupported for this locale or device.\"))"));
  EXPECT_EQ(speech_session(frame(metadata("speech", "de-DE", false, 16'000, false), samples)),
            failure_answer("speech-transcriber", "de-DE", false,
                           R"(No speech model is installed for the locale \"de-DE\".)"));
}

// A copy of the worker program (same bytes, same signature) in `folder`, where it looks for the
// framework library relative to itself.
fs::path copy_of_worker_in(const fs::path& folder) {
  const fs::path copy = folder / fs::path(PELLORA_SPEECH_WORKER).filename();
  fs::copy_file(PELLORA_SPEECH_WORKER, copy);
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

TEST(SpeechWorkerTest, WithoutTheFrameworkLibraryTheWorkerStartsAndOnlyEchoes) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  // Where the copy looks for the library, there is none.
  ScratchFolder scratch;
  const fs::path copy = copy_of_worker_in(scratch.path());
  const std::vector<uint8_t> samples = sample_bytes(16'000);
  EXPECT_EQ(speech_session(frame(metadata("speech", "en-US", false, 16'000, true), samples), copy.string()),
            receipt(16'000, samples));
  EXPECT_EQ(speech_session(frame(metadata("speech", "en-US", false, 16'000, false), samples), copy.string()),
            failure_answer("speech-transcriber", "en-US", false,
                           R"(unsupportedRuntime(\"SpeechAnalyzer types are unavailable on this device.\"))"));
}

TEST(SpeechWorkerTest, AFrameworkLibraryCutShortCountsAsMissing) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  // A copy of the worker with a copy of the library where the worker looks for it, cut in half: it
  // cannot be mapped whole, and loading it would end the worker before its first message.
  const fs::path worker(PELLORA_SPEECH_WORKER), library(PELLORA_SPEECH_FRAMEWORK);
  const fs::path to_library = fs::relative(library.parent_path(), worker.parent_path());
  ScratchFolder scratch;
  fs::path worker_folder = scratch.path();
  for (const fs::path& part : to_library) {
    if (part == "..") worker_folder /= "up";
  }
  const fs::path library_folder = (worker_folder / to_library).lexically_normal();
  fs::create_directories(worker_folder);
  fs::create_directories(library_folder);
  const fs::path copy = copy_of_worker_in(worker_folder);
  fs::copy_file(library, library_folder / library.filename());
  fs::resize_file(library_folder / library.filename(), fs::file_size(library) / 2);

  const std::vector<uint8_t> samples = sample_bytes(16'000);
  EXPECT_EQ(speech_session(frame(metadata("speech", "en-US", false, 16'000, true), samples), copy.string()),
            receipt(16'000, samples));
  EXPECT_EQ(speech_session(frame(metadata("dictation", "en-US", false, 16'000, false), samples), copy.string()),
            failure_answer("dictation-transcriber", "en-US", false,
                           R"(unsupportedRuntime(\"SpeechAnalyzer types are unavailable on this device.\"))"));
}

TEST(SpeechWorkerTest, TheLargestRequestIsAcceptedAndOneByteMoreIsNot) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  const std::vector<uint8_t> samples = sample_bytes(MAX_SAMPLES);
  std::string meta = metadata("speech", "en-US", false, MAX_SAMPLES, true);
  meta.resize(4096, ' ');
  std::vector<uint8_t> request = frame(meta, samples);
  ASSERT_EQ(request.size(), MAX_SPEECH_REQUEST_BYTES);
  EXPECT_EQ(speech_session(request), receipt(MAX_SAMPLES, samples));

  // The shell refuses the chunk that would carry the request past its cap, and the session ends.
  request.push_back(0);
  auto worker = launch(PELLORA_SPEECH_WORKER);
  ASSERT_TRUE(worker);
  Object connection = connect(*worker);
  auto begun = send_session_message(connection.get(), make_session_message("begin", std::nullopt).get());
  ASSERT_TRUE(begun.ok() && begun->ok);
  const std::optional<SessionNonce> nonce = nonce_of(*begun);
  ASSERT_TRUE(nonce);
  const size_t chunks = (request.size() + worker_service::MAX_CHUNK_BYTES - 1) / worker_service::MAX_CHUNK_BYTES;
  for (size_t i = 0; i < chunks; ++i) {
    const size_t offset = i * worker_service::MAX_CHUNK_BYTES;
    const size_t length = std::min(worker_service::MAX_CHUNK_BYTES, request.size() - offset);
    Object chunk = make_session_message("chunk", nonce);
    xpc_dictionary_set_uint64(chunk.get(), "sequence", i);
    xpc_dictionary_set_data(chunk.get(), "data", request.data() + offset, length);
    auto reply = send_session_message(connection.get(), chunk.get());
    ASSERT_TRUE(reply.ok()) << "chunk " << i << ": " << reply.error();
    const bool last = i + 1 == chunks;
    ASSERT_EQ(reply->ok, !last) << "chunk " << i;
    ASSERT_EQ(reply->terminal, last) << "chunk " << i;
  }
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(10s)), exit_text(0));
}

// A 16 kHz mono WAV file with the given format tag, bits per sample and data bytes.
std::vector<uint8_t> wav_file(uint16_t format, uint16_t bits, std::span<const uint8_t> data, uint32_t rate = 16000) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  append_u32_le(out, static_cast<uint32_t>(36 + data.size()));
  for (char c : std::string_view("WAVEfmt ")) out.push_back(static_cast<uint8_t>(c));
  append_u32_le(out, 16);
  append_u16_le(out, format);
  append_u16_le(out, 1);
  append_u32_le(out, rate);
  append_u32_le(out, rate * bits / 8);
  append_u16_le(out, static_cast<uint16_t>(bits / 8));
  append_u16_le(out, bits);
  for (char c : std::string_view("data")) out.push_back(static_cast<uint8_t>(c));
  append_u32_le(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(SpeechClientTest, SendsRecordingsToTheWorkerAndPrintsItsAnswer) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  ScratchFolder scratch;
  const std::vector<uint8_t> floats = sample_bytes(20'000);
  std::vector<uint8_t> pcm;
  for (int16_t v : {int16_t(0), int16_t(16384), int16_t(-32768)}) append_u16_le(pcm, static_cast<uint16_t>(v));
  std::vector<uint8_t> pcm_as_floats;  // what the client must send for those 16-bit samples
  for (float v : {0.0f, 0.5f, -1.0f}) append_f32_le(pcm_as_floats, v);
  // A recording cut short inside its third sample: its header still promises all three.
  std::vector<uint8_t> cut_short = wav_file(1, 16, pcm);
  cut_short.pop_back();
  const std::vector<uint8_t> cut_short_floats(pcm_as_floats.begin(), pcm_as_floats.begin() + 8);

  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    const fs::path path = scratch.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  };
  // 600 s and one sample of 16-bit silence, the samples never written (the file is sparse): refused
  // from its sizes alone.
  std::vector<uint8_t> long_header = wav_file(1, 16, {});
  const uint32_t long_data_bytes = 2 * 9'600'001;
  std::memcpy(long_header.data() + 40, &long_data_bytes, 4);
  const std::string too_long = write("long.wav", long_header);
  fs::resize_file(too_long, long_header.size() + long_data_bytes);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output;  // the answer and a line feed
  };
  const Case cases[] = {
      {"16-bit WAV echo", {"--audio", write("pcm.wav", wav_file(1, 16, pcm)), "--echo"}, 0,
       receipt(3, pcm_as_floats) + "\n"},
      {"16-bit WAV cut short, echo", {"--audio", write("cut.wav", cut_short), "--echo"}, 0,
       receipt(2, cut_short_floats) + "\n"},
      {"float WAV echo", {"--audio", write("float.wav", wav_file(3, 32, floats)), "--echo", "--mode", "dictation"}, 0,
       receipt(20'000, floats) + "\n"},
      {"raw echo", {"--audio", write("audio.raw", floats), "--raw", "--echo"}, 0,
       receipt(20'000, floats) + "\n"},
      {"raw transcription",
       {"--audio", write("speech.raw", floats), "--raw", "--mode", "dictation", "--locale", "sv-SE", "--ensure-assets"},
       3, failure_answer("dictation-transcriber", "sv-SE", true, NO_INSTALLATION_REQUEST) + "\n"},
      {"WAV at 44.1 kHz", {"--audio", write("cd.wav", wav_file(1, 16, pcm, 44100))}, 1, ""},
      {"WAV over 600 s", {"--audio", too_long}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    int status = 0;
    EXPECT_EQ(run_program(command, &status), c.output);
    EXPECT_EQ(describe_wait_status(status), exit_text(c.status));
  }

  // A second of silence: recognition runs and hears nothing, which the status tells from words.
  int status = 0;
  const std::string answer = run_program(
      {PELLORA_SPEECH_CLIENT, "--worker", PELLORA_SPEECH_WORKER, "--audio",
       write("silence.wav", wav_file(1, 16, std::vector<uint8_t>(32'000, 0)))},
      &status);
  EXPECT_NE(answer.find(R"("runtimeSupported":true)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("error":"No transcription results emitted")"), std::string::npos) << answer;
  EXPECT_EQ(describe_wait_status(status), exit_text(4));
}

}  // namespace
}  // namespace pellora::e2e
