// The graph request as whole processes meet it, beside the in-process figure, in one run.
//
// Over a generated corpus of 4,096 notes (about 88 MiB of stream, a relationship map of 25 people):
//   - pellora-graph-run as a child process with the stream as a file on its standard input, on one
//     thread (--workers 0) and pooled (its default);
//   - the real graph worker end to end through pellora-graph-client (which builds the stream from the
//     notes, starts the worker, sends the request in chunks and pulls the answer), on one thread (the
//     client and so the worker held to one core) and pooled;
//   - the request processor in this process, on one thread and pooled, with its CPU times: what
//     dedicated cores would give is the largest of the ordered thread's time, the writer thread's
//     time and all threads' time spread over the cores.
//   - the client's path in phases, in this process (signed as the desktop application, so the worker
//     takes it for one): reading the notes (listing, reading and checking each), reading and building
//     the stream (each note hashed and framed into chunks, which go nowhere), the transfer (the stream's chunks sent to a real worker after "begin", to the last one
//     sent, with up to four replies still due) and the processing ("finish", those replies first, to
//     the last byte pulled; the worker must then end with status 0).
// Each figure is the median of --rounds runs (5 by default), the modes taking turns in every round so
// that a busy machine weighs on all of them alike. Peak resident memory is the child's own once it runs
// its program; for the client, its own and its worker's added (each read from its status while it
// runs), over the stream's size.
//
// Answers are compared as the tools print them: the runner's envelope and line feed with the
// in-process envelope and a line feed, and the client's line with the envelope's "response". The bench
// fails (status 1) when an answer differs or a run fails, and says which.
//
// With --baseline DIR (a folder holding another build's pellora-graph-run, pellora-graph-client and
// signed pellora-graph-worker) every child process runs from both builds in the same rounds, the
// answers are compared byte for byte, and each line gives this build's median over the baseline's.
//
//   whole_process_bench [--rounds N] [--baseline DIR] [--keep DIR]
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/graph/rebuild/ahead_pool.h"
#include "core/graph/rebuild/rebuild_writer.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/response_envelope.h"
#include "core/graph_worker/stream_builder/cli_options.h"
#include "core/graph_worker/stream_builder/folder_stream.h"
#include "core/worker_service/process_ceilings.h"
#include "core/worker_service/session.h"
#include "core/worker_service/session_client.h"
#include "json/value.h"
#include "platform/xpc/socket_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* REQUEST = R"({"operation":"relationship_map","limit":25})";

struct ChildRun {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
  double peak_resident = 0;  // bytes
  double child_lifetime = 0;  // watched children only
  std::string output;
};

// The peak resident size (VmHWM) of `pid` once it runs its program, and the largest of its children's,
// read every few milliseconds until `done`: the client's worker is its child, and its own figure
// reaches the bench only mixed with the client's.
class ChildrenPeak {
 public:
  explicit ChildrenPeak(pid_t pid) : thread_([this, pid] { watch(pid); }) {}
  ~ChildrenPeak() { stop(); }
  // The children's peak added to the parent's own.
  double stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return static_cast<double>(peak_kib_ + parent_peak_kib_) * 1024.0;
  }
  // From the first sight of a child to the last, to the watcher's few milliseconds.
  double lifetime() const { return seen_ ? std::chrono::duration<double>(last_ - first_).count() : 0; }

 private:
  static std::string program_of(long pid) {
    char path[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
  }

  static unsigned long long peak_of(long pid) {
    unsigned long long kib = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return kib;
  }

  void watch(pid_t pid) {
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    while (!done_.load()) {
      // Until it executes its program, a child is a copy of its parent, resident pages and all.
      const std::string parent = program_of(pid);
      // Before it executes its program the child is this bench, with the stream it holds.
      if (!parent.empty() && parent != self_) parent_peak_kib_ = std::max(parent_peak_kib_, peak_of(pid));
      std::ifstream list(children);
      for (long child; list >> child;) {
        if (parent.empty() || program_of(child) == parent) continue;
        last_ = Clock::now();
        if (!seen_) first_ = last_;
        seen_ = true;
        peak_kib_ = std::max(peak_kib_, peak_of(child));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::atomic<bool> done_{false};
  unsigned long long peak_kib_ = 0;
  unsigned long long parent_peak_kib_ = 0;
  const std::string self_ = program_of(getpid());
  bool seen_ = false;
  Clock::time_point first_, last_;
  std::thread thread_;
};

// Runs `argv` with standard input from `input` (or /dev/null), on one core when `one_core`; its
// standard output is kept.
ChildRun run_child(const std::vector<std::string>& argv, const std::string& input, bool one_core,
                   const std::string& output_path, bool watch_children = false) {
  ChildRun run;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    if (one_core) {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
    }
    const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The child's own peak is read from its status, never taken from its resource usage: that counts
  // the pages it shared with this bench (the stream above all) before it executed its program.
  ChildrenPeak children(pid);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.peak_resident = children.stop();
  run.child_lifetime = watch_children ? children.lifetime() : 0;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream file(output_path, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return run;
}

bool must_run(const std::vector<std::string>& argv) {
  return run_child(argv, "", false, "/dev/null").ok;
}

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Samples {
  std::vector<double> wall, cpu, resident, lifetime;
  void add(const ChildRun& run) {
    lifetime.push_back(run.child_lifetime);
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
    resident.push_back(run.peak_resident);
  }
};

struct Build {
  std::string name, run, client, worker;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The client's path one phase at a time; the envelope the worker answered the stream file with.
struct ClientPhases {
  std::vector<double> read, read_and_build, transfer, process;
};

std::optional<std::string> run_client_phases(const std::string& corpus, const std::vector<uint8_t>& stream,
                                             ClientPhases& phases) {
  using namespace pellora;
  const tools::CliOptions options = {
      {"notes", corpus}, {"vocabulary", corpus + "/vocabulary.json"}, {"request", REQUEST}, {"nonce", std::string(32, '0')}};
  auto fail = [](const std::string& what) -> std::optional<std::string> {
    std::fprintf(stderr, "client phases: %s\n", what.c_str());
    return std::nullopt;
  };
  Clock::time_point start = Clock::now();
  auto plan = tools::folder_stream_spec_from_options(options);
  if (!plan.ok()) return fail(plan.error());
  auto checked = tools::FolderStream::open(std::move(*plan));
  if (!checked.ok()) return fail(checked.error());
  if (Status notes = (*checked)->check_notes(); !notes.ok()) return fail(notes.error());
  phases.read.push_back(seconds_since(start));
  checked->reset();

  start = Clock::now();
  plan = tools::folder_stream_spec_from_options(options);
  if (!plan.ok()) return fail(plan.error());
  auto built = tools::FolderStream::open(std::move(*plan));
  if (!built.ok()) return fail(built.error());
  auto written = (*built)->write(worker_service::MAX_CHUNK_BYTES, [](std::vector<uint8_t>&) { return Status::success(); });
  if (!written.ok()) return fail(written.error());
  phases.read_and_build.push_back(seconds_since(start));
  built->reset();

  auto worker = platform::xpc::ServiceProcess::launch(PELLORA_GRAPH_WORKER);
  if (!worker.ok()) return fail(worker.error());
  auto connection = (*worker)->connect();
  if (!connection.ok()) return fail(connection.error());
  xpc_connection_set_event_handler(connection->get(), [](xpc_object_t) {});
  xpc_connection_resume(connection->get());
  auto session = worker_service::StreamingSession::begin(connection->get());
  if (!session.ok()) return fail(session.error());
  start = Clock::now();
  const Status sent =
      worker_service::send_in_chunks(stream, [&](std::vector<uint8_t>& chunk) { return session->send_chunk(chunk); });
  if (!sent.ok()) return fail(sent.error());
  phases.transfer.push_back(seconds_since(start));
  start = Clock::now();
  auto envelope = session->finish(pellora::graph_worker::MAX_GRAPH_RESPONSE_BYTES);
  if (!envelope.ok()) return fail(envelope.error());
  phases.process.push_back(seconds_since(start));
  const std::optional<int> ended = (*worker)->wait_for_exit(std::chrono::seconds(10));
  if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) return fail("the worker did not end with status 0");
  return std::string(envelope->begin(), envelope->end());
}

// The envelope's "response", as the client prints it (with its line feed); nothing when the envelope
// is not one.
std::optional<std::string> printed_response(std::string envelope) {
  while (!envelope.empty() && envelope.back() == '\n') envelope.pop_back();
  auto document = pellora::json::parse(envelope, 256);
  if (!document.ok()) return std::nullopt;
  auto members = document->to_object();
  if (!members.ok()) return std::nullopt;
  for (const pellora::json::Member& member : *members) {
    auto key = member.key.to_text();
    if (key.ok() && *key == "response") return std::string(member.value.raw()) + "\n";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = 5;
  std::optional<std::string> baseline;
  std::string folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") {
      rounds = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    } else if (flag == "--baseline") {
      baseline = argv[i + 1];
    } else if (flag == "--keep") {
      folder = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: whole_process_bench [--rounds N] [--baseline DIR] [--keep DIR]\n");
      return 2;
    }
  }
  // As in the worker, whatever the number of threads.
  (void)mallopt(M_ARENA_MAX, pellora::worker_service::MALLOC_ARENAS);

  if (folder.empty()) {
    char name[] = "/tmp/pellora-whole-process-XXXXXX";
    if (mkdtemp(name) == nullptr) return 1;
    folder = name;
  } else {
    mkdir(folder.c_str(), 0700);
  }
  const std::string corpus = folder + "/corpus";
  const std::string stream = folder + "/stream.bin";
  struct stat existing {};
  if (stat(stream.c_str(), &existing) != 0) {
    if (!must_run({PELLORA_CORPUS_GEN, "--out", corpus, "--notes", "4096", "--body-min-kib", "16",
                   "--body-max-kib", "24", "--seed", "1"}) ||
        !run_child({PELLORA_GRAPH_STREAM, "--notes", corpus, "--vocabulary", corpus + "/vocabulary.json", "--request",
                    REQUEST},
                   "", false, stream)
             .ok) {
      std::fprintf(stderr, "cannot generate the corpus and its stream in %s\n", folder.c_str());
      return 1;
    }
  }
  std::ifstream file(stream, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const double stream_bytes = static_cast<double>(bytes.size());

  std::vector<Build> builds = {{"this build", PELLORA_GRAPH_RUN, PELLORA_GRAPH_CLIENT, PELLORA_GRAPH_WORKER}};
  if (baseline) {
    builds.push_back({"baseline", *baseline + "/pellora-graph-run", *baseline + "/pellora-graph-client",
                      *baseline + "/pellora-graph-worker"});
  }
  const unsigned workers = pellora::graph::default_ahead_workers();
  std::map<std::string, Samples> samples;
  std::map<std::string, std::string> answers;
  bool agree = true, all_ran = true;
  auto record = [&](const std::string& key, const std::string& answer_kind, const ChildRun& run) {
    if (!run.ok) {
      std::fprintf(stderr, "%s failed: %s\n", key.c_str(), run.output.substr(0, 200).c_str());
      all_ran = false;
      return;
    }
    samples[key].add(run);
    auto [it, first] = answers.try_emplace(answer_kind, run.output);
    if (!first && it->second != run.output) {
      std::fprintf(stderr, "%s answered differently\n", key.c_str());
      agree = false;
    }
  };
  ClientPhases phases;
  double in_one_cpu = 1e9, in_pool_all = 1e9, in_pool_ordered = 1e9, in_pool_writer = 1e9;
  std::vector<double> in_one_wall, in_pool_wall;
  const std::string out = folder + "/answer";
  for (unsigned round = 0; round < rounds; ++round) {
    if (auto envelope = run_client_phases(corpus, bytes, phases)) {
      if (answers.count("runner") && answers["runner"] != *envelope + "\n") {
        std::fprintf(stderr, "client phases: the worker answered differently\n");
        agree = false;
      }
      answers.try_emplace("runner", *envelope + "\n");
    } else {
      all_ran = false;
    }
    // The builds take turns first or second from round to round.
    std::vector<Build> order = builds;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const bool one : {true, false}) {
      for (const Build& b : order) {
        std::vector<std::string> args = {b.run};
        if (one) args.insert(args.end(), {"--workers", "0"});
        record(b.name + (one ? ": runner, one thread" : ": runner, pooled"), "runner", run_child(args, stream, false, out));
      }
      for (const Build& b : order) {
        record(b.name + (one ? ": worker through the client, one thread" : ": worker through the client, pooled"),
               "client",
               run_child({b.client, "--worker", b.worker, "--notes", corpus, "--vocabulary", corpus + "/vocabulary.json",
                          "--request", REQUEST},
                         "", one, out, /*watch_children=*/true));
      }
    }
    for (const unsigned w : {0u, workers}) {
      const double thread_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
      const Clock::time_point start = Clock::now();
      auto answer = pellora::graph_worker::process_policy_graph_stream_with_workers(bytes, w);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const double ordered = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_start;
      const double all = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
      if (!answer.ok()) {
        std::fprintf(stderr, "in-process request failed: %s\n", answer.error().c_str());
        return 1;
      }
      // As the runner prints it: the envelope and a line feed.
      record(w == 0 ? "in process, one thread" : "in process, pooled", "runner",
             ChildRun{.ok = true, .wall = wall, .cpu = all, .output = std::string(answer->begin(), answer->end()) + "\n"});
      if (w == 0) {
        in_one_wall.push_back(wall);
        in_one_cpu = std::min(in_one_cpu, all);
      } else {
        in_pool_wall.push_back(wall);
        in_pool_all = std::min(in_pool_all, all);
        in_pool_ordered = std::min(in_pool_ordered, ordered);
        in_pool_writer = std::min(in_pool_writer, pellora::graph::last_writer_thread_cpu_seconds());
      }
    }
  }

  const double cores = pellora::graph::usable_cores();
  // The client's line is the envelope's "response" of the same request over the same notes.
  if (answers.count("runner") && answers.count("client")) {
    const std::optional<std::string> expected = printed_response(answers["runner"]);
    if (!expected || *expected != answers["client"]) {
      std::fprintf(stderr, "the client's answer is not the response of the runner's envelope\n");
      agree = false;
    }
  }
  std::printf("whole process, %u rounds, %u usable cores (%u pool threads besides the caller's), stream %.1f MiB; "
              "medians: wall s, CPU s, peak resident / stream\n",
              rounds, pellora::graph::usable_cores(), workers, stream_bytes / (1024.0 * 1024.0));
  for (const auto& [key, s] : samples) {
    std::printf("  %-52s %7.3f s %7.3f s CPU %5.2fx", key.c_str(), median(s.wall), median(s.cpu),
                median(s.resident) / stream_bytes);
    if (median(s.lifetime) > 0) std::printf("  (the worker's own life %.3f s)", median(s.lifetime));
    std::printf("\n");
  }
  auto wall_of = [&](const std::string& key) { return median(samples[key].wall); };
  for (const Build& b : builds) {
    auto life_of = [&](const std::string& key) { return median(samples[key].lifetime); };
    std::printf("%s: runner pooled/one thread %.2f; worker pooled/one thread %.2f (client's wall), %.2f (worker's "
                "life)\n",
                b.name.c_str(), wall_of(b.name + ": runner, pooled") / wall_of(b.name + ": runner, one thread"),
                wall_of(b.name + ": worker through the client, pooled") /
                    wall_of(b.name + ": worker through the client, one thread"),
                life_of(b.name + ": worker through the client, pooled") /
                    life_of(b.name + ": worker through the client, one thread"));
  }
  if (baseline) {
    for (const char* mode : {": runner, one thread", ": runner, pooled", ": worker through the client, one thread",
                             ": worker through the client, pooled"}) {
      const Samples& ours = samples[std::string("this build") + mode];
      const Samples& theirs = samples[std::string("baseline") + mode];
      std::printf("this build / baseline%s: wall %.2f, CPU %.2f, peak resident %.2f", mode,
                  median(ours.wall) / median(theirs.wall), median(ours.cpu) / median(theirs.cpu),
                  median(ours.resident) / median(theirs.resident));
      if (median(theirs.lifetime) > 0) {
        std::printf(", the worker's life %.2f", median(ours.lifetime) / median(theirs.lifetime));
      }
      std::printf("\n");
    }
  }
  const double modelled = std::max({in_pool_ordered, in_pool_writer, in_pool_all / cores}) / in_one_cpu;
  std::printf("in process: pooled/one thread %.2f (wall medians %.3f s, %.3f s); CPU: one thread %.3f s, pool: ordered "
              "thread %.3f s, writer thread %.3f s, all threads %.3f s; on %.0f dedicated cores that gives %.2f of "
              "one thread\n",
              median(in_pool_wall) / median(in_one_wall), median(in_pool_wall), median(in_one_wall), in_one_cpu,
              in_pool_ordered, in_pool_writer, in_pool_all, cores, modelled);
  std::printf("client path in phases (medians, this build, in this process): read %.3f s, read and build %.3f s "
              "(build %.3f s), transfer %.3f s, process %.3f s\n",
              median(phases.read), median(phases.read_and_build),
              median(phases.read_and_build) - median(phases.read), median(phases.transfer), median(phases.process));
  std::printf("answers %s%s\n", agree ? "agree" : "DIFFER", all_ran ? "" : "; some runs FAILED (above)");
  return agree && all_ran ? 0 : 1;
}
