/*
 * Builds the speech request frame in one buffer: RequestSamples keeps 4,108 bytes of room in
 * front, then appends samples as little-endian 32-bit floats, converting 16-bit PCM or copying
 * floats as given, and counts them against the 600 s budget. build_speech_request then writes the
 * magic, metadata length and metadata JSON right against the samples and returns a view that
 * starts there, so the audio is not copied again. It runs after the appends, and the view is only
 * good until the next append.
 */
#include "core/apple_speech_worker/client/speech_request.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byte_cursor.h"
#include "core/apple_speech_worker/speech_request_format.h"
#include "json/value.h"
#include "json/writer.h"

namespace pellora::tools {

namespace asw = apple_speech_worker;

namespace {

// Room in front of the samples for the largest header and metadata; build_speech_request writes
// them right against the samples and the frame starts where they do.
constexpr size_t FRAME_ROOM = asw::SPEECH_REQUEST_HEADER_BYTES + asw::MAX_METADATA_BYTES;

}  // namespace

// The frame is created with the size of the largest request, 38,404,108 bytes.
RequestSamples::RequestSamples() : frame_(asw::MAX_SPEECH_REQUEST_BYTES) {}

Status RequestSamples::check_room(uint64_t more) const {
  // Subtracting from the limit instead of adding to count_ keeps the test from overflowing, since
  // count_ never passes the limit. Example: with 9,599,990 held, 20 more exceed the 10 left and
  // the message names 9,600,010.
  if (more > asw::MAX_SAMPLE_COUNT - count_) {
    return make_error("the recording is longer than 600 seconds (" + std::to_string(count_ + more) + " samples)");
  }
  return Status::success();
}

Status RequestSamples::over_limit() const {
  return make_error("the recording is longer than 600 seconds (more than " + std::to_string(asw::MAX_SAMPLE_COUNT) +
                    " samples)");
}

// `bytes` of room after the held samples (the frame's room in front made first), or none when
// there is no memory for them.
std::span<uint8_t> RequestSamples::room(size_t bytes) {
  // The first call commits the 4,108 bytes in front, so samples always start at that offset; an
  // empty frame means nothing has been committed yet.
  if (frame_.size() == 0) {
    if (frame_.room(FRAME_ROOM).size() < FRAME_ROOM) return {};
    frame_.commit(FRAME_ROOM);
  }
  const std::span<uint8_t> room = frame_.room(bytes);
  // Room shorter than asked for comes back as an empty span, which the appenders report as no
  // memory.
  return room.size() < bytes ? std::span<uint8_t>() : room.first(bytes);
}

Status RequestSamples::append_pcm16_le(std::span<const uint8_t> bytes) {
  // An odd trailing byte is not counted as a sample.
  const size_t samples = bytes.size() / 2;
  if (samples > asw::MAX_SAMPLE_COUNT - count_) return over_limit();
  const std::span<uint8_t> out = room(samples * asw::SPEECH_SAMPLE_BYTES);
  if (out.size() < samples * asw::SPEECH_SAMPLE_BYTES) return make_error("there is no memory for the recording");
  for (size_t i = 0; i < samples; ++i) {
    // Bytes 0x00 0x80 give -32768, so -1.0; bytes 0xFF 0x7F give 32767, just under 1.0. Every
    // result is finite, so first_not_finite_ is not touched here.
    const auto value = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    const float sample = static_cast<float>(value) / 32768.0f;
    uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    // Written byte by byte from the float's bits, so the frame is little-endian whatever the
    // host's byte order.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  // Committed only after every sample is written, with count_ moved at the same point, so an
  // earlier failure leaves both as they were.
  frame_.commit(out.size());
  count_ += samples;
  return Status::success();
}

Status RequestSamples::append_f32_le(std::span<const uint8_t> bytes) {
  const size_t samples = bytes.size() / 4;
  if (samples > asw::MAX_SAMPLE_COUNT - count_) return over_limit();
  const std::span<uint8_t> out = room(samples * asw::SPEECH_SAMPLE_BYTES);
  if (out.size() < samples * asw::SPEECH_SAMPLE_BYTES) return make_error("there is no memory for the recording");
  // The frame's samples are little-endian floats too: the bytes go as they are. Those that are no
  // finite number (every exponent bit set) are looked for while the bytes are at hand.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size());
  // The eight exponent bits are the low seven of byte 3 and the top bit of byte 2. Only the first
  // such sample is kept, as its index in the whole recording (count_ + i), and the scan stops once
  // one is known.
  for (size_t i = 0; i < samples && !first_not_finite_; ++i) {
    if ((bytes[4 * i + 3] & 0x7F) == 0x7F && (bytes[4 * i + 2] & 0x80) != 0) first_not_finite_ = count_ + i;
  }
  frame_.commit(out.size());
  count_ += samples;
  return Status::success();
}

std::vector<float> RequestSamples::to_floats() const {
  std::vector<float> out;
  out.reserve(count_);
  // Skips the room in front; the min keeps a frame with nothing committed from being cut past its
  // end.
  ByteCursor cursor(frame_.bytes().subspan(std::min(frame_.size(), FRAME_ROOM)));
  while (!cursor.at_end()) out.push_back(*cursor.read_f32_le());
  return out;
}

Result<std::span<const uint8_t>> build_speech_request(const SpeechRequestOptions& options, RequestSamples& samples) {
  // A non-zero count also means room() has committed the space in front, which the header is
  // written into below.
  if (samples.count_ == 0) return make_error("the recording holds no samples");
  if (samples.first_not_finite_) {
    return make_error("sample " + std::to_string(*samples.first_not_finite_) + " is not a finite number");
  }
  const std::span<uint8_t> frame = samples.frame_.writable_bytes();
  if (!json::is_valid_utf8(options.locale)) return make_error("the locale is not UTF-8 text");

  std::string metadata;
  json::Writer w(&metadata);
  w.begin_object();
  w.key("schemaVersion");
  w.u64(asw::SPEECH_SCHEMA_VERSION);
  w.key("mode");
  w.string(asw::apple_speech_mode_text(options.mode));
  w.key("locale");
  w.string(options.locale);
  w.key("ensureAssets");
  w.boolean(options.ensure_assets);
  w.key("sampleRateHz");
  w.u64(asw::SPEECH_SAMPLE_RATE_HZ);
  w.key("sampleCount");
  w.u64(samples.count_);
  w.key("transportAcceptanceEcho");
  w.boolean(options.echo);
  w.end_object();
  // The room in front takes at most 4,096 bytes of metadata, so a longer one could not be placed
  // before the samples.
  if (metadata.size() > asw::MAX_METADATA_BYTES) return make_error("the locale is too long for the request metadata");

  std::vector<uint8_t> head(asw::SPEECH_REQUEST_MAGIC.begin(), asw::SPEECH_REQUEST_MAGIC.end());
  append_u32_le(head, static_cast<uint32_t>(metadata.size()));
  head.insert(head.end(), metadata.begin(), metadata.end());
  // The header ends exactly where the samples begin: with 150 bytes of metadata the head is 162
  // bytes and starts at 4,108 - 162 = 3,946. Metadata of at most 4,096 bytes keeps the start at 0
  // or above.
  const size_t start = FRAME_ROOM - head.size();
  std::memcpy(frame.data() + start, head.data(), head.size());
  return std::span<const uint8_t>(frame.subspan(start));
}

}  // namespace pellora::tools
