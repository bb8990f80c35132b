// Asserts: a session follows the protocol table and hands over the request and response byte for byte.
//
// In full: a session driven by any sequence of messages moves between its states exactly as the protocol's table
// says (begin, chunks in sequence within the caps, finish, pulls at the cursor, abort), answers "ok" as the table
// does and only to messages that want a reply, hands the processor exactly the chunks it took, in order, and lets
// the response be pulled whole, window by window, byte for byte.
//
// Input: one message per step. Its first byte: bits 0-2 the command (begin, chunk, finish, pull, abort, a
// misspelt word, no command, a number for a command), bit 3 sent without wanting a reply, bits 4-5 the
// sequence or offset (the expected one, one past it, one before it, none), bits 6-7 a chunk's size (the
// next byte's value, the largest a chunk may have, one more, no data). The processor refuses an empty
// request and one whose first byte is 0xEE; otherwise it answers (first byte) KiB plus the request's size.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/worker_service/session.h"
#include "platform/xpc/test_connection.h"
#include "fuzz/common/fuzz_check.h"

namespace {

using namespace pellora::worker_service;
using pellora::platform::xpc::Object;


std::vector<uint8_t> g_request_seen;
std::vector<uint8_t> g_response;

pellora::Result<std::vector<uint8_t>> processor(std::span<const uint8_t> request, const pellora::LetGoOfPrefix&) {
  g_request_seen.assign(request.begin(), request.end());
  if (request.empty() || request[0] == 0xEE) return pellora::make_error("refused");
  std::vector<uint8_t> response(size_t{request[0]} * 1024 + request.size());
  for (size_t i = 0; i < response.size(); ++i) {
    response[i] = static_cast<uint8_t>(i * 31 + 7) ^ request[i % request.size()];
  }
  g_response = response;
  return response;
}

constexpr WorkerServiceParams PARAMS{
    .subject = "fuzzed worker",
    .wall_clock_ceiling_secs = 45,
    .max_request_bytes = 3 * MAX_CHUNK_BYTES + 1000,
    .max_response_bytes = 200 * 1024,
    .zero_fill_request = true,
    .request_processor = &processor,
};

// The table's state, as the harness expects it.
struct Model {
  SessionStateKind kind = SessionStateKind::Idle;
  uint64_t next_sequence = 0;
  std::vector<uint8_t> request;
  uint64_t cursor = 0;
  std::vector<uint8_t> response;
  std::vector<uint8_t> pulled;
};

Object g_reply;

}  // namespace

// Chunks and pulled windows of 60 KiB are copied several times a message; under the sanitizer's default
// quarantine of 256 MiB each copy lands on fresh pages. 16 MiB still holds many runs' worth of freed memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Object connection = [] {
    Object c = pellora::platform::xpc::create_test_connection();
    xpc_connection_set_event_handler(c.get(), [](xpc_object_t event) { g_reply = Object(); (void)event; });
    xpc_connection_resume(c.get());
    return c;
  }();
  Session session(PARAMS);
  xpc_connection_set_event_handler(connection.get(),
                                   [&session](xpc_object_t event) { g_reply = apply_session_command(event, session); });
  Model model;
  uint8_t fill = 1;
  for (size_t at = 0; at < size && at < 256;) {
    const uint8_t op = data[at++];
    const uint8_t value = at < size ? data[at] : 0;
    const unsigned command = op & 7;
    const bool wants_reply = (op & 8) == 0;
    const unsigned place = (op >> 4) & 3;
    const unsigned sizing = op >> 6;
    static constexpr const char* WORDS[] = {"begin", "chunk", "finish", "pull", "abort", "Begin"};

    Object message = Object::adopt(xpc_dictionary_create_empty());
    if (command < 6) xpc_dictionary_set_string(message.get(), "command", WORDS[command]);
    if (command == 7) xpc_dictionary_set_uint64(message.get(), "command", 1);
    const uint64_t expected = command == 3 ? model.cursor : model.next_sequence;
    const uint64_t number = place == 0 ? expected : place == 1 ? expected + 1 : expected - 1;
    if (place != 3) {
      xpc_dictionary_set_uint64(message.get(), "sequence", number);
      xpc_dictionary_set_uint64(message.get(), "offset", number);
    }
    std::vector<uint8_t> chunk;
    if (command == 1 && sizing != 3) {
      const size_t length = sizing == 0 ? value : sizing == 1 ? MAX_CHUNK_BYTES : MAX_CHUNK_BYTES + 1;
      if (sizing == 0) ++at;
      chunk.resize(length);
      for (uint8_t& byte : chunk) byte = fill++;
      if (sizing == 0 && !chunk.empty()) chunk[0] = at < size ? data[at] : 0;
      xpc_dictionary_set_data(message.get(), "data", chunk.data(), chunk.size());
    }

    // What the table says this message does.
    std::optional<bool> ok;
    const bool known = command < 5;
    if (known) {
      ok = false;
      if (command == 4) {
        ok = model.kind != SessionStateKind::Finished;
        model.kind = SessionStateKind::Finished;
      } else if (model.kind == SessionStateKind::Idle && command == 0) {
        ok = true;
        model.kind = SessionStateKind::Receiving;
      } else if (model.kind == SessionStateKind::Receiving && command == 1) {
        const uint64_t sequence = place == 3 ? 0 : number;
        if (sizing != 3 && sequence == model.next_sequence && !chunk.empty() && chunk.size() <= MAX_CHUNK_BYTES &&
            model.request.size() + chunk.size() <= PARAMS.max_request_bytes) {
          ok = true;
          model.request.insert(model.request.end(), chunk.begin(), chunk.end());
          ++model.next_sequence;
        }
      } else if (model.kind == SessionStateKind::Receiving && command == 2) {
        if ((place == 3 ? 0 : number) == model.next_sequence) {
          model.kind = SessionStateKind::Processing;
          g_response.clear();
          const bool answers = !model.request.empty() && model.request[0] != 0xEE &&
                               size_t{model.request[0]} * 1024 + model.request.size() <= *PARAMS.max_response_bytes;
          if (answers) {
            model.kind = SessionStateKind::Responding;
            ok = true;
          }
        }
      } else if (model.kind == SessionStateKind::Responding && command == 3) {
        const uint64_t offset = place == 3 ? 0 : number;
        if (offset == model.cursor && offset < model.response.size()) ok = true;
      }
    }

    g_reply = Object();
    pellora::platform::xpc::deliver_test_event(connection.get(), message.get(), wants_reply);
    if (known && model.kind == SessionStateKind::Processing && command == 2) {
      // Refused by the processor or too long to keep: the request still reached it whole.
      check(g_request_seen == model.request);
    }
    if (model.kind == SessionStateKind::Responding && command == 2 && ok == true) {
      check(g_request_seen == model.request);
      model.response = g_response;
      model.request.clear();
    }
    if (!known || !wants_reply) {
      check(!g_reply);
    } else {
      check(g_reply && xpc_dictionary_get_bool(g_reply.get(), "ok") == *ok);
      if (command == 2 && *ok) check(xpc_dictionary_get_uint64(g_reply.get(), "length") == model.response.size());
    }
    if (command == 3 && ok == true && wants_reply) {
      // A pull that wants no reply moves nothing: no window is lost.
      const uint64_t window = std::min<uint64_t>(PULL_WINDOW_BYTES, model.response.size() - model.cursor);
      size_t length = 0;
      const void* bytes = xpc_dictionary_get_data(g_reply.get(), "data", &length);
      check(bytes != nullptr && length == window);
      const auto* first = static_cast<const uint8_t*>(bytes);
      model.pulled.insert(model.pulled.end(), first, first + length);
      model.cursor += window;
      if (model.cursor == model.response.size()) model.kind = SessionStateKind::Finished;
    }
    const std::optional<SessionStateKind> kind =
        session.with_state([](SessionState& state) { return state_kind(state); });
    check(kind && *kind == model.kind);
    if (model.cursor > 0 && model.cursor == model.response.size()) check(model.pulled == model.response);
  }
  g_reply = Object();
  return 0;
}
