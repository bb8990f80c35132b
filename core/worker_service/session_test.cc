/*
 * Drives the worker's connection handler through its states and commands, each scenario in a child
 * process of its own, so that the process-wide claim, the globals and any exit the handler makes
 * stay within one scenario. World builds test connections whose handlers call handle_peer_event
 * with contexts that share their Session and flags with World, delivers messages described by Msg,
 * and records what each connection sent. A report goes to the child's file descriptor, from
 * report_exit when the handler ends the process or from run_scenario when the scenario returns. It
 * lists the observed connection's sends after mark, its state, the notes and how the process
 * ended. run_scenario checks that last line against the child's real exit status, and run_cases
 * compares the lines with each case's expectation.
 */
#include "core/worker_service/session.h"

#include <new>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/worker_service/process_exit.h"
#include "core/worker_service/test_child.h"
#include "core/worker_service/test_params.h"
#include "platform/xpc/test_connection.h"

namespace pellora::worker_service {
namespace {

using testing::GRAPH_LIKE_PARAMS;
using testing::SPEECH_LIKE_PARAMS;

using pellora::platform::xpc::create_test_connection;
using pellora::platform::xpc::deliver_test_event;
using pellora::platform::xpc::Object;
using pellora::platform::xpc::test_connection_cancelled;
using pellora::platform::xpc::test_connection_sends;
using pellora::platform::xpc::TestSend;
using testing::ChildOutcome;
using testing::run_in_child;
using testing::write_all;

// The one nonce every connection context here is made with; describe marks any reply whose
// service_nonce differs from it in length or content.
constexpr ServiceNonce kNonce = {0x4e, 0x6f, 0x6e, 0x63, 0x65, 0x21, 0x00, 0xff,
                                 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
// Exit status of a child whose scenario returned with the process still alive, distinct from the
// 0, 71 and 72 the handler exits with.
constexpr int kStillRunning = 99;

// What the processor answers; each scenario runs in its own child, so these are per scenario.
size_t g_response_length = 10;
bool g_processor_throws = false;  // as a processor whose memory ran out even for its refusal
// The request as the processor last received it, copied only for requests up to 1 MiB.
std::vector<uint8_t> g_request_seen;
bool g_let_go_whole = false;  // the processor lets go of the whole request, then looks at its first byte

// The byte depends on its position, so a window served from the wrong offset or out of order shows
// up in the comparison.
uint8_t response_byte(size_t i) { return static_cast<uint8_t>(i * 31 + 7); }

void note_from_processor(const std::string& text);

// Fails an empty request, as both workers' processors do; otherwise answers g_response_length bytes.
Result<std::vector<uint8_t>> test_processor(std::span<const uint8_t> request, const LetGoOfPrefix& let_go) {
  // "finish with a processor error" meets this refusal: finish at sequence 0 arrives with no chunk
  // taken, so the request is empty.
  if (request.empty()) return make_error("empty request");
  if (g_let_go_whole) {
    // Lets go of every byte and then reads the first one: a 0 means the released front now reads
    // as zeros, and the note records which.
    let_go(request.size());
    note_from_processor(request[0] == 0 ? "front let go" : "front kept");
  }
  // Thrown after any letting go, so the handler meets an exception in place of a result.
  if (g_processor_throws) throw std::bad_alloc();
  // The 70-chunk scenario sends 4,300,800 bytes, which is past this limit, so that request is not
  // copied.
  if (request.size() <= (1u << 20)) g_request_seen.assign(request.begin(), request.end());
  std::vector<uint8_t> response(g_response_length);
  for (size_t i = 0; i < response.size(); ++i) response[i] = response_byte(i);
  return response;
}

// Graph-like and speech-like params with the processor replaced by test_processor; each case picks
// one through Case::params.
const WorkerServiceParams kGraph = GRAPH_LIKE_PARAMS.with_request_processor(&test_processor);
const WorkerServiceParams kSpeech = SPEECH_LIKE_PARAMS.with_request_processor(&test_processor);

// The byte every position of chunk `sequence` holds: never 0, so wiped memory stands out.
uint8_t chunk_byte(uint64_t sequence) { return static_cast<uint8_t>(1 + sequence % 255); }

// Wrong flips the last bit, Short drops the last byte and Long appends a zero byte, so the nonce
// check must compare both length and content.
enum class Nonce { Right, Missing, Wrong, Short, Long };

// Each unset field leaves its key out of the message, which is how the cases send messages without
// a command, sequence, offset or data.
struct Msg {
  const char* command = nullptr;
  std::optional<uint64_t> sequence = std::nullopt;
  std::optional<uint64_t> offset = std::nullopt;
  std::optional<size_t> data = std::nullopt;  // a chunk of this many bytes of chunk_byte(sequence)
  Nonce nonce = Nonce::Right;
  // False delivers the message as one sent without wanting a reply.
  bool expects_reply = true;
};

// One worker process's view: connections with their handlers, what the peer saw, and the report the
// child sends to the test when the scenario ends or the process exits.
class World {
 public:
  // Connection 0 exists from the start; it is the default index every helper uses.
  explicit World(const WorkerServiceParams& params) : params_(params) { connect(); }

  size_t connect() {
    auto c = std::make_unique<Conn>();
    c->connection = create_test_connection();
    // Without a claim argument, the context uses the process-wide SESSION_CLAIMED, which starts
    // fresh in each child.
    c->context = make_peer_connection_context(c->connection.get(), params_, kNonce);
    // The handler gets its own copy of the context. Its shared_ptr members point at the same
    // Session and flags as c->context, so set_state, break_lock and report act on the handler's
    // session.
    PeerConnectionContext context = c->context;
    xpc_connection_set_event_handler(c->connection.get(),
                                     [context](xpc_object_t event) { handle_peer_event(context, event); });
    xpc_connection_resume(c->connection.get());
    conns_.push_back(std::move(c));
    // The returned index names this connection in later calls.
    return conns_.size() - 1;
  }

  void send(const Msg& m, size_t c = 0) {
    Object message = Object::adopt(xpc_dictionary_create_empty());
    if (m.command) xpc_dictionary_set_string(message.get(), "command", m.command);
    if (m.sequence) xpc_dictionary_set_uint64(message.get(), "sequence", *m.sequence);
    if (m.offset) xpc_dictionary_set_uint64(message.get(), "offset", *m.offset);
    // The data is filled with chunk_byte(sequence); a chunk sent without a sequence gets the byte
    // for sequence 0.
    if (m.data) xpc_dictionary_set_value(message.get(), "data", chunk_data(*m.data, m.sequence.value_or(0)));
    // A copy, so the Wrong case can flip a bit without touching kNonce.
    ServiceNonce nonce = kNonce;
    switch (m.nonce) {
      case Nonce::Right:
        xpc_dictionary_set_data(message.get(), "service_nonce", nonce.data(), nonce.size());
        break;
      case Nonce::Missing:
        break;
      case Nonce::Wrong:
        nonce[15] ^= 1;
        xpc_dictionary_set_data(message.get(), "service_nonce", nonce.data(), nonce.size());
        break;
      case Nonce::Short:
        xpc_dictionary_set_data(message.get(), "service_nonce", nonce.data(), nonce.size() - 1);
        break;
      case Nonce::Long: {
        std::vector<uint8_t> longer(nonce.begin(), nonce.end());
        longer.push_back(0);
        xpc_dictionary_set_data(message.get(), "service_nonce", longer.data(), longer.size());
        break;
      }
    }
    deliver(message.get(), m.expects_reply, c);
  }

  void deliver(xpc_object_t event, bool expects_reply, size_t c = 0) {
    // The connection last delivered to is the one report describes.
    observed_ = c;
    deliver_test_event(conns_[c]->connection.get(), event, expects_reply);
  }

  // begin is sent without a nonce, as a client has none before begin's reply. A later begin meant
  // to pass the nonce check must be sent through Msg with the right nonce.
  void begin(size_t c = 0) { send({.command = "begin", .nonce = Nonce::Missing}, c); }
  void chunk(uint64_t sequence, size_t bytes, size_t c = 0) {
    send({.command = "chunk", .sequence = sequence, .data = bytes}, c);
  }
  // finish, pull and abort always go to connection 0 with the right nonce.
  void finish(uint64_t sequence) { send({.command = "finish", .sequence = sequence}); }
  void pull(uint64_t offset) { send({.command = "pull", .offset = offset}); }
  void abort() { send({.command = "abort"}); }

  // Sends the whole of `total` bytes in full chunks, then a last partial one.
  uint64_t chunks_of(uint64_t total) {
    uint64_t sequence = 0;
    // For 130,000 bytes this sends chunks 0 and 1 of 61,440 bytes and chunk 2 of 7,120 bytes; the
    // returned 3 is the next sequence to use.
    for (uint64_t left = total; left != 0; ++sequence) {
      const uint64_t n = std::min<uint64_t>(left, MAX_CHUNK_BYTES);
      chunk(sequence, n);
      left -= n;
    }
    return sequence;
  }

  // States reached only through an ending reply are set directly, so that the next event can be seen.
  void set_state(SessionState state, size_t c = 0) {
    // Assigns under the session lock without going through the handler. Processing and Finished
    // are otherwise reached only through replies that end the process.
    conns_[c]->context.session->with_state([&](SessionState& s) { s = std::move(state); });
  }
  void break_lock(size_t c = 0) {
    try {
      // A throw inside with_state breaks the session's lock for good, which the "broken lock"
      // cases need; the exception is swallowed here.
      conns_[c]->context.session->with_state([](SessionState&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
  }
  // Drops the connection and with it the session.
  void drop(size_t c) {
    // Releases World's copy of the context and its connection; the dropped-session case expects
    // the Receiving request to have been released by the time of the report.
    conns_[c]->context = PeerConnectionContext{};
    conns_[c]->connection = Object();
    // report reads the observed connection's context and connection, and both are now empty, so
    // observation falls back to connection 0.
    if (observed_ == c) observed_ = 0;
  }

  xpc_connection_t connection(size_t c) const { return conns_[c]->connection.get(); }

  // Only what the observed connection sees after this point is reported.
  void mark() {
    // Records each connection's current send count, so report lists only what is sent after this.
    for (auto& c : conns_) c->mark = test_connection_sends(c->connection.get()).size();
  }
  void note(std::string line) { notes_.push_back(std::move(line)); }

  std::string report(const std::string& outcome) const {
    std::ostringstream out;
    const Conn& c = *conns_[observed_];
    std::vector<TestSend> sends = test_connection_sends(c.connection.get());
    for (size_t i = c.mark; i < sends.size(); ++i) out << describe(sends[i]) << "\n";
    // Cancellation and the busy flag are reported as separate lines after the sends.
    if (test_connection_cancelled(c.connection.get())) out << "cancelled\n";
    if (c.context.busy->load()) out << "busy\n";
    // describe_state takes the session lock itself and prints "broken" when the lock refuses.
    out << "state=" << describe_state(*c.context.session) << "\n";
    // Notes follow the state in the order they were made; the outcome comes last, where
    // run_scenario looks for it.
    for (const std::string& n : notes_) out << n << "\n";
    out << outcome << "\n";
    return out.str();
  }

 private:
  struct Conn {
    Object connection;
    PeerConnectionContext context;
    size_t mark = 0;
  };

  xpc_object_t chunk_data(size_t bytes, uint64_t sequence) {
    // Data objects are cached by size and fill byte. The map owns each object, so the pointer
    // returned stays valid for as long as World lives.
    Object& data = chunk_data_[{bytes, chunk_byte(sequence)}];
    if (!data) {
      std::vector<uint8_t> content(bytes, chunk_byte(sequence));
      data = Object::adopt(xpc_data_create(content.data(), content.size()));
    }
    return data.get();
  }

  static std::string describe(const TestSend& send) {
    // Barriers and messages sent without wanting a reply print as bare words; every other send is
    // a reply.
    if (send.kind == TestSend::Kind::Barrier) return "barrier";
    if (send.kind == TestSend::Kind::Message) return "message";
    xpc_object_t r = send.object.get();
    // Prints a key only when it is present, so "busy=1" appears only on replies that carry busy.
    auto flag = [&](const char* key) -> std::string {
      xpc_object_t v = xpc_dictionary_get_value(r, key);
      if (v == nullptr) return "";
      return std::string(" ") + key + "=" + (xpc_bool_get_value(v) ? "1" : "0");
    };
    std::string line = "reply" + flag("ok") + flag("terminal") + flag("busy");
    if (xpc_dictionary_get_value(r, "length")) line += " length=" + std::to_string(xpc_dictionary_get_uint64(r, "length"));
    size_t length = 0;
    if (xpc_dictionary_get_data(r, "data", &length)) line += " data=" + std::to_string(length);
    const void* nonce = xpc_dictionary_get_data(r, "service_nonce", &length);
    // Marks any reply whose nonce is missing or differs from kNonce, refusals before begin
    // included.
    if (nonce == nullptr || length != kNonce.size() || std::memcmp(nonce, kNonce.data(), length) != 0) {
      line += " NONCE-WRONG";
    }
    // The three keys counted every time are ok, terminal and service_nonce; busy, length and data
    // count only when present, and any other key marks the line.
    const size_t keys = 3 + (xpc_dictionary_get_value(r, "busy") != nullptr) +
                        (xpc_dictionary_get_value(r, "length") != nullptr) + (xpc_dictionary_get_value(r, "data") != nullptr);
    if (xpc_dictionary_get_count(r) != keys) {
      line += " EXTRA-KEYS";
    }
    return line;
  }

  static std::string describe_state(Session& session) {
    // Runs under the session lock and yields nothing when the lock is broken, which prints as
    // "broken".
    std::optional<std::string> text = session.with_state([](SessionState& state) -> std::string {
      if (auto* r = std::get_if<Receiving>(&state)) {
        return "Receiving(next=" + std::to_string(r->next_sequence) + ",bytes=" + std::to_string(r->request.size()) + ")";
      }
      if (auto* r = std::get_if<Responding>(&state)) {
        return "Responding(cursor=" + std::to_string(r->cursor) + ",bytes=" + std::to_string(r->response.size()) + ")";
      }
      // Indexed by the variant's alternative, in the order SessionState lists them.
      const char* names[] = {"Idle", "Receiving", "Processing", "Responding", "Finished"};
      return names[state.index()];
    });
    return text.value_or("broken");
  }

  // A reference: every World is given kGraph or kSpeech, which are globals that outlive it.
  const WorkerServiceParams& params_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::map<std::pair<size_t, uint8_t>, Object> chunk_data_;
  std::vector<std::string> notes_;
  size_t observed_ = 0;
};

// The exit and release observers are set as plain functions, so they reach the running World and
// the report's descriptor through these globals.
World* g_world = nullptr;
int g_report_fd = -1;

void note_release(const uint8_t* data, size_t capacity);
// Notes, for each request buffer the shell lets go, whether its memory was all zeros by then.
void watch_releases() { set_request_release_observer_for_testing(&note_release); }

// Runs as the handler ends the process, so the outcome line names the exit status the process is
// about to have.
void report_exit(int status) { write_all(g_report_fd, g_world->report("exit " + std::to_string(status))); }

void note_from_processor(const std::string& text) { g_world->note(text); }

void note_release(const uint8_t* data, size_t capacity) {
  bool zero = true;
  // Checks the buffer's whole reserved capacity, not only the bytes received, so request bytes
  // left anywhere in it count as not zeroed.
  for (size_t i = 0; i < capacity; ++i) zero = zero && data[i] == 0;
  g_world->note(zero ? "request released zeroed" : "request released as it was");
}

// Runs the scenario as a worker process of its own; returns what the observed connection saw, the
// state it was left in, any notes, and how the process ended ("exit N" or "running").
std::vector<std::string> run_scenario(const WorkerServiceParams& params, const std::function<void(World&)>& scenario,
                                      ChildOutcome* outcome_out = nullptr) {
  // World lives in the child. When the handler ends the process, report_exit has already written
  // the report, and the "running" report below is never reached.
  ChildOutcome outcome = run_in_child([&](int fd) {
    World world(params);
    g_world = &world;
    g_report_fd = fd;
    set_process_exit_observer_for_testing(&report_exit);
    scenario(world);
    write_all(fd, world.report("running"));
    return kStillRunning;
  });
  std::vector<std::string> lines;
  std::istringstream in(outcome.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The report's last line must agree with how the process really ended.
  const std::string ending = lines.empty() ? "" : lines.back();
  // A "running" report must come with kStillRunning and an "exit N" report with status N; a child
  // that ends without writing either fails the case.
  if (ending == "running") {
    EXPECT_TRUE(outcome.exited_with(kStillRunning)) << outcome.wait_status;
  } else if (ending.rfind("exit ", 0) == 0) {
    EXPECT_TRUE(outcome.exited_with(std::stoi(ending.substr(5)))) << outcome.wait_status;
  } else {
    ADD_FAILURE() << "no report; wait status " << outcome.wait_status;
  }
  if (outcome_out) *outcome_out = outcome;
  return lines;
}

// A case runs with graph-like params unless it names others.
struct Case {
  const char* name;
  std::function<void(World&)> scenario;
  std::vector<std::string> expected;
  const WorkerServiceParams* params = &kGraph;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(run_scenario(*c.params, c.scenario), c.expected) << c.name;
  }
}

const std::string kReceivingEmpty = "state=Receiving(next=0,bytes=0)";

// Begin, one chunk of 10 bytes, finish with a response of `length` bytes.
void to_responding(World& w, size_t length) {
  // finish carries sequence 1 after the single chunk 0; g_response_length is set before finish
  // because the processor reads it while finish runs.
  w.begin();
  w.chunk(0, 10);
  g_response_length = length;
  w.finish(1);
}

// One event in each state: every case is named by the state it meets and the command or connection event.
TEST(SessionProtocol, EveryCaseOfOneEvent) {
  // In these expectations a terminal reply is always followed by "barrier". Exit 71 without any
  // reply covers a missing or unknown command, a message wanting no reply, and a broken lock met
  // with the right nonce; a wrong, short, long or missing nonce instead gets a terminal refusal
  // before exit 71.
  run_cases({
      {"Receiving, error on the connection that holds the session",
       [](World& w) { w.begin(); w.mark(); w.deliver(XPC_ERROR_CONNECTION_INVALID, false); },
       {kReceivingEmpty, "exit 72"}},
      {"Idle, error on a connection",
       [](World& w) { w.mark(); w.deliver(XPC_ERROR_CONNECTION_INTERRUPTED, false); },
       {"cancelled", "state=Idle", "running"}},
      {"Receiving, error on a second connection",
       [](World& w) { w.begin(); w.connect(); w.mark(); w.deliver(XPC_ERROR_CONNECTION_INVALID, false, 1); },
       {"cancelled", "state=Idle", "running"}},
      {"Receiving, chunk on a connection whose begin was refused",
       [](World& w) { w.begin(); w.connect(); w.begin(1); w.mark(); w.chunk(0, 1, 1); },
       {"cancelled", "busy", "state=Idle", "running"}},
      {"Idle, begin: wins the claim",
       [](World& w) { w.begin(); },
       {"reply ok=1 terminal=0", kReceivingEmpty, "running"}},
      {"Receiving, begin on a second connection: loses the claim",
       [](World& w) { w.begin(); w.connect(); w.mark(); w.begin(1); },
       {"reply ok=0 terminal=0 busy=1", "busy", "state=Idle", "running"}},
      {"Idle, pull",
       [](World& w) { w.pull(0); },
       {"reply ok=0 terminal=0", "state=Idle", "running"}},
      {"Idle, no command",
       [](World& w) { w.send({}); },
       {"reply ok=0 terminal=0", "state=Idle", "running"}},
      {"Idle, command word in the wrong case",
       [](World& w) { w.send({.command = "Begin"}); },
       {"reply ok=0 terminal=0", "state=Idle", "running"}},
      {"Idle, abort",
       [](World& w) { w.abort(); },
       {"reply ok=0 terminal=0", "state=Idle", "running"}},
      {"Idle, chunk that expects no reply",
       [](World& w) { w.send({.command = "chunk", .sequence = 0, .data = 1, .expects_reply = false}); },
       {"cancelled", "state=Idle", "running"}},
      {"Receiving, begin on a second connection that expects no reply",
       [](World& w) { w.begin(); w.connect(); w.mark(); w.send({.command = "begin", .expects_reply = false}, 1); },
       {"cancelled", "busy", "state=Idle", "running"}},
      {"Idle, begin that expects no reply: wins the claim",
       [](World& w) { w.send({.command = "begin", .expects_reply = false}); },
       {kReceivingEmpty, "exit 71"}},
      {"Receiving, chunk with a wrong nonce",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "chunk", .sequence = 0, .data = 1, .nonce = Nonce::Wrong}); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 71"}},
      {"Receiving, abort with a short nonce",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "abort", .nonce = Nonce::Short}); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 71"}},
      {"Receiving, abort with a long nonce",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "abort", .nonce = Nonce::Long}); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 71"}},
      {"Receiving, begin without the nonce",
       [](World& w) { w.begin(); w.mark(); w.begin(); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 71"}},
      {"broken lock, abort without the nonce",
       [](World& w) { w.begin(); w.break_lock(); w.mark(); w.send({.command = "abort", .nonce = Nonce::Missing}); },
       {"reply ok=0 terminal=1", "barrier", "state=broken", "exit 71"}},
      {"Receiving, abort with a wrong nonce that expects no reply",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "abort", .nonce = Nonce::Wrong, .expects_reply = false}); },
       {kReceivingEmpty, "exit 71"}},
      {"broken lock, abort with the right nonce",
       [](World& w) { w.begin(); w.break_lock(); w.mark(); w.abort(); },
       {"state=broken", "exit 71"}},
      {"Receiving, no command",
       [](World& w) { w.begin(); w.mark(); w.send({}); },
       {kReceivingEmpty, "exit 71"}},
      {"Receiving, unknown command",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "push"}); },
       {kReceivingEmpty, "exit 71"}},
      {"Receiving, chunk that expects no reply: taken, then the process ends",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "chunk", .sequence = 0, .data = 5, .expects_reply = false}); },
       {"state=Receiving(next=1,bytes=5)", "exit 71"}},
      {"Receiving, abort",
       [](World& w) { w.begin(); w.chunk(0, 3); w.mark(); w.abort(); },
       {"reply ok=1 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Processing, abort",
       [](World& w) { w.begin(); w.set_state(Processing{}); w.mark(); w.abort(); },
       {"reply ok=1 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Responding, abort",
       [](World& w) { to_responding(w, 10); w.mark(); w.abort(); },
       {"reply ok=1 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Finished, abort",
       [](World& w) { w.begin(); w.set_state(Finished{}); w.mark(); w.abort(); },
       {"reply ok=0 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Receiving, chunk: taken",
       [](World& w) { w.begin(); w.mark(); w.chunk(0, 100); },
       {"reply ok=1 terminal=0", "state=Receiving(next=1,bytes=100)", "running"}},
      {"Receiving, chunk one sequence ahead",
       [](World& w) { w.begin(); w.chunk(0, 1); w.mark(); w.chunk(2, 1); },
       {"reply ok=0 terminal=1", "barrier", "state=Receiving(next=1,bytes=1)", "exit 0"}},
      {"Receiving, chunk one sequence behind",
       [](World& w) { w.begin(); w.chunk(0, 1); w.mark(); w.chunk(0, 1); },
       {"reply ok=0 terminal=1", "barrier", "state=Receiving(next=1,bytes=1)", "exit 0"}},
      {"Receiving, chunk without data",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "chunk", .sequence = 0}); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 0"}},
      {"Receiving, finish: stores the response",
       [](World& w) { w.begin(); w.chunk(0, 10); g_response_length = 100; w.mark(); w.finish(1); },
       {"reply ok=1 terminal=0 length=100", "state=Responding(cursor=0,bytes=100)", "running"}},
      {"Receiving, finish with a processor error",
       [](World& w) { w.begin(); w.mark(); w.finish(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Receiving, finish with a processor that throws",
       [](World& w) { w.begin(); w.chunk(0, 1); g_processor_throws = true; w.mark(); w.finish(1); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Receiving, finish with an empty response",
       [](World& w) { w.begin(); w.chunk(0, 1); g_response_length = 0; w.mark(); w.finish(1); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Receiving, finish with a sequence behind",
       [](World& w) { w.begin(); w.chunk(0, 1); w.mark(); w.finish(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Receiving(next=1,bytes=1)", "exit 0"}},
      {"Receiving, finish with a sequence ahead",
       [](World& w) { w.begin(); w.chunk(0, 1); w.mark(); w.finish(2); },
       {"reply ok=0 terminal=1", "barrier", "state=Receiving(next=1,bytes=1)", "exit 0"}},
      {"Responding, pull short of the end",
       [](World& w) { to_responding(w, 61'441); w.mark(); w.pull(0); },
       {"reply ok=1 terminal=0 data=61440", "state=Responding(cursor=61440,bytes=61441)", "running"}},
      {"Responding, pull that reaches the end",
       [](World& w) { to_responding(w, 100); w.mark(); w.pull(0); },
       {"reply ok=1 terminal=1 data=100", "barrier", "state=Finished", "exit 0"}},
      {"Responding, pull behind the cursor",
       [](World& w) { to_responding(w, 61'441); w.pull(0); w.mark(); w.pull(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Responding(cursor=61440,bytes=61441)", "exit 0"}},
      {"Responding, pull ahead of the cursor",
       [](World& w) { to_responding(w, 100); w.mark(); w.pull(1); },
       {"reply ok=0 terminal=1", "barrier", "state=Responding(cursor=0,bytes=100)", "exit 0"}},
      {"Responding, pull at the length",
       [](World& w) { to_responding(w, 61'441); w.pull(0); w.mark(); w.pull(61'441); },
       {"reply ok=0 terminal=1", "barrier", "state=Responding(cursor=61440,bytes=61441)", "exit 0"}},
      {"Receiving, begin with the nonce",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "begin"}); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 0"}},
      {"Receiving, pull",
       [](World& w) { w.begin(); w.mark(); w.pull(0); },
       {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 0"}},
      {"Processing, begin",
       [](World& w) { w.begin(); w.set_state(Processing{}); w.mark(); w.send({.command = "begin"}); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Processing, chunk",
       [](World& w) { w.begin(); w.set_state(Processing{}); w.mark(); w.chunk(0, 1); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Processing, finish",
       [](World& w) { w.begin(); w.set_state(Processing{}); w.mark(); w.finish(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Processing, pull",
       [](World& w) { w.begin(); w.set_state(Processing{}); w.mark(); w.pull(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
      {"Responding, begin",
       [](World& w) { to_responding(w, 10); w.mark(); w.send({.command = "begin"}); },
       {"reply ok=0 terminal=1", "barrier", "state=Responding(cursor=0,bytes=10)", "exit 0"}},
      {"Responding, chunk",
       [](World& w) { to_responding(w, 10); w.mark(); w.chunk(1, 1); },
       {"reply ok=0 terminal=1", "barrier", "state=Responding(cursor=0,bytes=10)", "exit 0"}},
      {"Responding, finish",
       [](World& w) { to_responding(w, 10); w.mark(); w.finish(1); },
       {"reply ok=0 terminal=1", "barrier", "state=Responding(cursor=0,bytes=10)", "exit 0"}},
      {"Finished, begin",
       [](World& w) { w.begin(); w.set_state(Finished{}); w.mark(); w.send({.command = "begin"}); },
       {"reply ok=0 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Finished, chunk",
       [](World& w) { w.begin(); w.set_state(Finished{}); w.mark(); w.chunk(0, 1); },
       {"reply ok=0 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Finished, finish",
       [](World& w) { w.begin(); w.set_state(Finished{}); w.mark(); w.finish(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Finished", "exit 0"}},
      {"Finished, pull",
       [](World& w) { w.begin(); w.set_state(Finished{}); w.mark(); w.pull(0); },
       {"reply ok=0 terminal=1", "barrier", "state=Finished", "exit 0"}},
  });
}

// Chunk sizes at both edges of the 1 to MAX_CHUNK_BYTES range, and a missing "sequence" read as 0:
// accepted for the first chunk, refused after it, and on finish with no chunks it reaches the
// processor's refusal.
TEST(SessionProtocol, ChunkSizesAndMissingSequence) {
  const std::vector<std::string> refused = {"reply ok=0 terminal=1", "barrier", kReceivingEmpty, "exit 0"};
  run_cases({
      {"0 bytes", [](World& w) { w.begin(); w.mark(); w.chunk(0, 0); }, refused},
      {"1 byte", [](World& w) { w.begin(); w.mark(); w.chunk(0, 1); },
       {"reply ok=1 terminal=0", "state=Receiving(next=1,bytes=1)", "running"}},
      {"61,440 bytes", [](World& w) { w.begin(); w.mark(); w.chunk(0, 61'440); },
       {"reply ok=1 terminal=0", "state=Receiving(next=1,bytes=61440)", "running"}},
      {"61,441 bytes", [](World& w) { w.begin(); w.mark(); w.chunk(0, 61'441); }, refused},
      {"missing sequence is taken as the first chunk",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "chunk", .data = 4}); },
       {"reply ok=1 terminal=0", "state=Receiving(next=1,bytes=4)", "running"}},
      {"missing sequence is refused as a later chunk",
       [](World& w) { w.begin(); w.chunk(0, 4); w.mark(); w.send({.command = "chunk", .data = 4}); },
       {"reply ok=0 terminal=1", "barrier", "state=Receiving(next=1,bytes=4)", "exit 0"}},
      {"missing sequence on finish is 0",
       [](World& w) { w.begin(); w.mark(); w.send({.command = "finish"}); },
       {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"}},
  });
}

TEST(SessionProtocol, RequestTotalsAtAndPastTheCap) {
  for (const WorkerServiceParams* params : {&kGraph, &kSpeech}) {
    const uint64_t cap = params->max_request_bytes;
    // Example with a cap of 200,000: full is 3 (184,320 bytes in full chunks) and last is 15,680.
    // The at-cap case then ends at exactly 200,000, and the past-cap chunk of 15,681 bytes is
    // refused.
    const uint64_t last = cap % MAX_CHUNK_BYTES;  // both caps end in a partial chunk
    ASSERT_NE(last, 0u);
    const uint64_t full = cap / MAX_CHUNK_BYTES;
    // A refused chunk leaves the state exactly as the full chunks left it.
    const std::string before = "state=Receiving(next=" + std::to_string(full) +
                               ",bytes=" + std::to_string(full * MAX_CHUNK_BYTES) + ")";
    run_cases({
        {"exactly at the cap",
         [&](World& w) { w.begin(); w.chunks_of(full * MAX_CHUNK_BYTES); w.mark(); w.chunk(full, last); },
         {"reply ok=1 terminal=0",
          "state=Receiving(next=" + std::to_string(full + 1) + ",bytes=" + std::to_string(cap) + ")", "running"},
         params},
        {"one byte past the cap",
         [&](World& w) { w.begin(); w.chunks_of(full * MAX_CHUNK_BYTES); w.mark(); w.chunk(full, last + 1); },
         {"reply ok=0 terminal=1", "barrier", before, "exit 0"},
         params},
    });
  }
}

TEST(SessionProtocol, ResponseBoundsAndPullWindows) {
  // Each call gives a scenario that finishes a 1-byte request with a response of the given length.
  auto finish_with = [](size_t length) {
    return [length](World& w) { w.begin(); w.chunk(0, 1); g_response_length = length; w.mark(); w.finish(1); };
  };
  const std::vector<std::string> refused = {"reply ok=0 terminal=1", "barrier", "state=Processing", "exit 0"};
  // These cases put speech's response cap at 4,194,304 bytes and graph's above it. A 61,440-byte
  // response takes one terminal pull; 61,441 bytes takes a second pull of 1 byte.
  run_cases({
      {"graph: 0 bytes refused", finish_with(0), refused, &kGraph},
      {"speech: 0 bytes refused", finish_with(0), refused, &kSpeech},
      {"speech: 4,194,305 bytes refused", finish_with(4'194'305), refused, &kSpeech},
      {"speech: 4,194,304 bytes served", finish_with(4'194'304),
       {"reply ok=1 terminal=0 length=4194304", "state=Responding(cursor=0,bytes=4194304)", "running"}, &kSpeech},
      {"graph: 4,194,305 bytes served", finish_with(4'194'305),
       {"reply ok=1 terminal=0 length=4194305", "state=Responding(cursor=0,bytes=4194305)", "running"}, &kGraph},
      {"61,440 bytes take one terminal pull",
       [](World& w) { to_responding(w, 61'440); w.mark(); w.pull(0); },
       {"reply ok=1 terminal=1 data=61440", "barrier", "state=Finished", "exit 0"}},
      {"61,441 bytes take two pulls",
       [](World& w) { to_responding(w, 61'441); w.mark(); w.pull(0); w.pull(61'440); },
       {"reply ok=1 terminal=0 data=61440", "reply ok=1 terminal=1 data=1", "barrier", "state=Finished", "exit 0"}},
  });
}

TEST(SessionProtocol, AbortInEachState) {
  const std::vector<std::string> ended = {"reply ok=1 terminal=1", "barrier", "state=Finished", "exit 0"};
  // Abort ends the session with "ok" from Receiving through Responding; before begin it is refused
  // and nothing ends.
  run_cases({
      {"right after begin", [](World& w) { w.begin(); w.mark(); w.abort(); }, ended},
      {"while receiving", [](World& w) { w.begin(); w.chunk(0, 9); w.chunk(1, 9); w.mark(); w.abort(); }, ended},
      {"after a successful finish", [](World& w) { to_responding(w, 70'000); w.mark(); w.abort(); }, ended},
      {"while pulling", [](World& w) { to_responding(w, 70'000); w.pull(0); w.mark(); w.abort(); }, ended},
      {"before begin", [](World& w) { w.mark(); w.abort(); }, {"reply ok=0 terminal=0", "state=Idle", "running"}},
  });
}

// A whole session: the processor sees the chunks joined in order, and the pulls give back its answer.
TEST(SessionProtocol, CompleteSessionCarriesBytesBothWays) {
  // Speech params, so the request released at finish is expected zeroed; the request is 61,440 + 1
  // + 7 = 61,448 bytes in three chunks.
  std::vector<std::string> lines = run_scenario(kSpeech, [](World& w) {
    watch_releases();
    w.begin();
    w.chunk(0, 61'440);
    w.chunk(1, 1);
    w.chunk(2, 7);
    // 2 × 61,440 + 5 = 122,885 bytes, pulled as three windows, the last one 5 bytes and terminal.
    g_response_length = 2 * 61'440 + 5;
    w.finish(3);
    std::vector<uint8_t> expected(61'440, chunk_byte(0));
    expected.push_back(chunk_byte(1));
    expected.insert(expected.end(), 7, chunk_byte(2));
    w.note(g_request_seen == expected ? "request joined in order" : "request differs");

    w.mark();
    std::vector<uint8_t> pulled;
    // Reads the data of the newest send on connection 0, which is the reply to the pull just made.
    auto on_pull = [&] {
      std::vector<TestSend> sends = test_connection_sends(w.connection(0));
      size_t length = 0;
      const auto* data =
          static_cast<const uint8_t*>(xpc_dictionary_get_data(sends.back().object.get(), "data", &length));
      pulled.insert(pulled.end(), data, data + length);
    };
    w.pull(0);
    on_pull();
    w.pull(61'440);
    on_pull();
    bool same = true;
    for (size_t i = 0; i < pulled.size(); ++i) same = same && pulled[i] == response_byte(i);
    // Checked before the last pull, because that pull ends the process; it covers the first
    // 122,880 bytes.
    w.note(same && pulled.size() == 2 * 61'440 ? "response served in order" : "response differs");
    // Ends the session: the handler exits with 0 and report_exit writes the report.
    w.pull(2 * 61'440);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"reply ok=1 terminal=0 data=61440", "reply ok=1 terminal=0 data=61440",
                                             "reply ok=1 terminal=1 data=5", "barrier", "state=Finished",
                                             "request released zeroed", "request joined in order",
                                             "response served in order", "exit 0"}));
}

TEST(SessionProtocol, SecondConnectionIsTurnedAwayWhileTheFirstGoesOn) {
  std::vector<std::string> lines = run_scenario(kGraph, [](World& w) {
    w.begin();
    size_t second = w.connect();
    // The second begin is refused as busy; the chunk that follows on that connection cancels it.
    w.begin(second);
    w.chunk(0, 1, second);
    w.note(test_connection_cancelled(w.connection(second)) ? "second cancelled" : "second still open");
    // The sends after this all go to connection 0, which makes it the observed connection again.
    w.mark();
    w.chunk(0, 10);
    w.finish(1);
    w.pull(0);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"reply ok=1 terminal=0", "reply ok=1 terminal=0 length=10",
                                             "reply ok=1 terminal=1 data=10", "barrier", "state=Finished",
                                             "second cancelled", "exit 0"}));
}

// The speech worker wipes request bytes at each point it lets them go; the graph worker wipes nothing.
TEST(SessionProtocol, RequestBytesAreZeroFilledBeforeRelease) {
  // finish takes the request bytes out of the session, so their release is noted before the
  // report.
  auto after_finish = [](World& w) { watch_releases(); w.begin(); w.chunk(0, 100); w.chunk(1, 61'440); w.mark(); w.finish(2); };
  // Abort from Receiving releases the request as the session ends.
  auto after_abort = [](World& w) { watch_releases(); w.begin(); w.chunk(0, 100); w.chunk(1, 61'440); w.mark(); w.abort(); };
  // The session lives on connection 1 and is dropped while Receiving. The report then falls back
  // to connection 0, which stayed Idle and sent nothing.
  auto session_dropped = [](World& w) { watch_releases(); w.connect(); w.begin(1); w.chunk(0, 100, 1); w.drop(1); };
  run_cases({
      {"speech, after finish", after_finish,
       {"reply ok=1 terminal=0 length=10", "state=Responding(cursor=0,bytes=10)", "request released zeroed", "running"},
       &kSpeech},
      {"speech, on abort", after_abort,
       {"reply ok=1 terminal=1", "barrier", "state=Finished", "request released zeroed", "exit 0"}, &kSpeech},
      {"speech, session dropped while receiving", session_dropped,
       {"state=Idle", "request released zeroed", "running"}, &kSpeech},
      {"graph, after finish", after_finish,
       {"reply ok=1 terminal=0 length=10", "state=Responding(cursor=0,bytes=10)", "request released as it was",
        "running"},
       &kGraph},
  });
}

// A processor may give the front of a large request back before it answers; what it let go reads as
// zeros, and the rest is let go as usual (zero-filled first where the worker asks for that).
TEST(SessionProtocol, ProcessorLetsGoOfTheFrontOfTheRequest) {
  // 70 full chunks are 4,300,800 bytes, over test_processor's 1 MiB copy limit.
  auto large_request = [](World& w) {
    watch_releases();
    g_let_go_whole = true;
    w.begin();
    for (uint64_t i = 0; i < 70; ++i) w.chunk(i, 61'440);
    w.mark();
    // "front let go" means the processor read 0 at the start after letting go. The rest of the
    // buffer is then released as the params ask: zeroed for speech, as it was for graph.
    w.finish(70);
  };
  run_cases({
      {"graph", large_request,
       {"reply ok=1 terminal=0 length=10", "state=Responding(cursor=0,bytes=10)", "front let go",
        "request released as it was", "running"},
       &kGraph},
      {"speech", large_request,
       {"reply ok=1 terminal=0 length=10", "state=Responding(cursor=0,bytes=10)", "front let go",
        "request released zeroed", "running"},
       &kSpeech},
  });
}

}  // namespace
}  // namespace pellora::worker_service
