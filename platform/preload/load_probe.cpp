#include "platform/preload/load_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::preload {
namespace {

constexpr std::size_t kMessageLimit = 2048;

pid_t WaitFor(pid_t pid, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done >= 0 || errno != EINTR) return done;
  }
}

}  // namespace

ProbeResult ProbeLibraryLoads(const std::filesystem::path& probe, const std::filesystem::path& library,
                              std::chrono::milliseconds limit) {
  ProbeResult result;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.why = std::string("no pipe: ") + std::strerror(errno);
    return result;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The loader says on standard error why a library cannot be preloaded.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);
  const std::string program = probe.string();
  const std::string argument = library.string();
  const std::string preload = "LD_PRELOAD=" + argument;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  std::vector<char*> envp = {const_cast<char*>(preload.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.Reset();
  if (spawned != 0) {
    result.why = "the probe " + program + " could not be started: " + std::strerror(spawned);
    return result;
  }
  std::string message;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd entry{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    char buffer[512];
    const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (message.size() < kMessageLimit) message.append(buffer, static_cast<std::size_t>(got));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  if (WaitFor(pid, status) != pid) {
    result.why = "the probe could not be waited for";
    return result;
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (timedOut) {
    result.why = "the probe did not end within its time with the library loaded";
  } else if (WIFSIGNALED(status)) {
    result.why = "the probe was killed by signal " + std::to_string(WTERMSIG(status)) + " with the library loaded";
  } else if (WEXITSTATUS(status) != 0) {
    result.why = message.empty() ? "the library was not loaded (probe exit " + std::to_string(WEXITSTATUS(status)) + ")"
                                 : message;
  } else {
    result.loads = true;
  }
  return result;
}

}  // namespace platform::preload
