#include "platform/launch/installer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <thread>

#include "platform/base/unique_fd.h"

namespace platform::launch {

namespace {

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

InstallerRun RunProgramAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit, int stopFd) {
  InstallerRun run;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  const std::string path = program.string();

  // The child tells the parent that exec failed through a close-on-exec
  // pipe: an end of file without a byte means the program runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return run;
  platform::UniqueFd readEnd(report[0]);
  platform::UniqueFd writeEnd(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(path.c_str(), argv.data());
    const char failed = 1;
    (void)!::write(writeEnd.Get(), &failed, 1);
    ::_exit(127);
  }
  writeEnd.Reset();
  char failed = 0;
  ssize_t got;
  do {
    got = ::read(readEnd.Get(), &failed, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) {
    Reap(pid);
    return run;
  }
  run.started = true;

  platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process) {
    pollfd watch[2] = {{process.Get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    const nfds_t count = stopFd >= 0 ? 2 : 1;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(watch, count, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready > 0) {
        run.ended = (watch[0].revents & POLLIN) != 0;
        break;
      }
      if (ready < 0 && errno != EINTR) break;
    }
  }
  if (run.ended) {
    run.exitCode = Reap(pid);
  } else {
    // Left running, as the wait's bound says; reaped when it ends.
    std::thread([pid] { Reap(pid); }).detach();
  }
  return run;
}

}  // namespace platform::launch
