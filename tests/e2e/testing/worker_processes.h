// Shared pieces of the end-to-end tests: starting workers, connecting as a signed client, running
// programs and making signed or altered copies of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/socket_transport.h"
#include "core/worker_service/session_client.h"

namespace pellora::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::xpc::Object;
using platform::xpc::ServiceProcess;

// Sanitizer runtimes cannot live under a worker's address-space ceiling, so a worker built with them
// ends at start-up with status 70 whatever the test wants to see, unless the build leaves the ceiling out.
#if defined(PELLORA_SANITIZED) && !defined(PELLORA_NO_ADDRESS_SPACE_CEILING)
#define SKIP_IF_WORKERS_CANNOT_RUN() GTEST_SKIP() << "workers cannot start under the sanitizers"
#else
#define SKIP_IF_WORKERS_CANNOT_RUN() (void)0
#endif

inline std::unique_ptr<ServiceProcess> launch(const std::string& program, std::vector<std::string> arguments = {}) {
  auto process = ServiceProcess::launch(program, arguments);
  EXPECT_TRUE(process.ok()) << process.error();
  return process.ok() ? std::move(*process) : nullptr;
}

// A resumed connection whose events are ignored: the tests read replies through the sends.
inline Object connect(ServiceProcess& worker) {
  auto connection = worker.connect();
  EXPECT_TRUE(connection.ok()) << connection.error();
  if (!connection.ok()) return Object();
  xpc_connection_set_event_handler(connection->get(), [](xpc_object_t) {});
  xpc_connection_resume(connection->get());
  return std::move(*connection);
}

inline std::string describe_wait_status(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

inline std::string exit_text(int status) { return "exit " + std::to_string(status); }

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::optional<worker_service::SessionNonce> nonce_of(const worker_service::SessionReply& reply) {
  if (!reply.service_nonce || reply.service_nonce->size() != 16) return std::nullopt;
  worker_service::SessionNonce nonce;
  std::copy(reply.service_nonce->begin(), reply.service_nonce->end(), nonce.begin());
  return nonce;
}

// What the child `pid` writes to `fd` until it closes it, then its wait status in *status.
inline std::string read_to_end_and_wait(int fd, pid_t pid, int* status) {
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

// Runs a program to its end and returns its standard output; *status receives its wait status.
inline std::string run_program(const std::vector<std::string>& command, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::vector<char*> argv;
  std::vector<std::string> args = command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return read_to_end_and_wait(fds[0], pid, status);
}

// A scratch folder of the test, removed with it.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("pellora-e2e-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A copy of `program` signed with the build's anchor key under the given identity.
inline fs::path signed_copy(const fs::path& program, const fs::path& copy, const std::string& identifier,
                            const std::string& team) {
  int status = 0;
  run_program({PELLORA_CODESIGN, "sign", "--identifier", identifier, "--team", team, "--key",
               PELLORA_SIGNING_KEY, "--output", copy.string(), program.string()},
              &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signing " << copy;
  return copy;
}

// A copy of `program` with one byte of its PELLORA_E2E_ALTERABLE text changed: still runnable, but its
// signature no longer matches its bytes.
inline fs::path altered_copy(const fs::path& program, const fs::path& copy) {
  std::ifstream in(program, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find("pellora-e2e alterable bytes");
  EXPECT_NE(at, std::string::npos) << program;
  if (at != std::string::npos) bytes[at] = 'P';
  std::ofstream(copy, std::ios::binary) << bytes;
  fs::permissions(copy, fs::perms::owner_all);
  return copy;
}

}  // namespace pellora::e2e
