#include "tests/e2e/user_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/fd_pair.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "tests/testkit/wait_until.h"

namespace e2e {

namespace {

// argv and environment as the exec call wants them; built before the fork.
struct ExecVector {
  explicit ExecVector(const std::vector<std::string>& strings) : m_strings(strings) {
    for (auto& s : m_strings) m_pointers.push_back(s.data());
    m_pointers.push_back(nullptr);
  }
  char** get() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_strings;
  std::vector<char*> m_pointers;
};

[[noreturn]] void BecomeAndExec(std::uint32_t uid, char** argv, char** envp,
                                const std::vector<gid_t>& groups = {}) {
  if (syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0 ||
      syscall(SYS_setresgid, uid, uid, uid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0) {
    _exit(126);
  }
  execve(argv[0], argv, envp);
  _exit(127);
}

// Waits for `pid` up to `limit`; the exit code, or -1 when it was killed.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t done = 0;
  if (testkit::WaitUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, limit)) {
    return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool ReadExactly(int fd, void* data, std::size_t size, std::chrono::milliseconds limit) {
  auto* bytes = static_cast<char*>(data);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while (got < size && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return got == size;
}

// In the child: reads one HTTP answer (head and Content-Length body) into
// `buffer`; its length, or -errno, or 0 at the end of the stream.
ssize_t ReadAnswer(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer + got, size - got - 1, 0);
    if (n < 0) return -errno;
    if (n == 0) return static_cast<ssize_t>(got);
    got += static_cast<std::size_t>(n);
    buffer[got] = '\0';
    const char* end = std::strstr(buffer, "\r\n\r\n");
    const char* length = strcasestr(buffer, "Content-Length:");
    if (end != nullptr && length != nullptr) {
      const long body = std::strtol(length + 15, nullptr, 10);
      if (got >= static_cast<std::size_t>(end + 4 - buffer + body)) return static_cast<ssize_t>(got);
    }
    if (got + 1 >= size) return static_cast<ssize_t>(got);
  }
}

}  // namespace

RunResult RunAs(std::uint32_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                std::chrono::milliseconds limit, const std::vector<std::uint32_t>& groups) {
  RunResult result;
  const std::vector<gid_t> gids(groups.begin(), groups.end());
  ExecVector args(argv);
  ExecVector env(environment);
  platform::UniqueFd fromChild, childOut;
  if (!platform::OpenPipe(fromChild, childOut, O_CLOEXEC)) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(childOut.Get(), STDOUT_FILENO);
    BecomeAndExec(uid, args.get(), env.get(), gids);
  }
  childOut.Reset();
  if (pid < 0) return result;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fromChild.Get(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fromChild.Get(), buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  fromChild.Reset();
  result.exitCode = WaitFor(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(until - std::chrono::steady_clock::now(),
                                              std::chrono::steady_clock::duration(std::chrono::milliseconds(100)))));
  return result;
}

Background::Background(std::uint32_t uid, const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& outputFile,
                       const std::string& errorFile) {
  ExecVector args(argv);
  ExecVector env(environment);
  platform::UniqueFd out(open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  platform::UniqueFd err(errorFile.empty() ? -1
                                           : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The write end closes when the child's program starts (or the child
  // ends): from then on the process runs as `uid`, so a caller may hand its
  // pid to a check of who it is.
  platform::UniqueFd startedRead, startedWrite;
  const bool watched = platform::OpenPipe(startedRead, startedWrite, O_CLOEXEC);
  m_pid = fork();
  if (m_pid == 0) {
    if (out) dup2(out.Get(), STDOUT_FILENO);
    if (err) dup2(err.Get(), STDERR_FILENO);
    BecomeAndExec(uid, args.get(), env.get());
  }
  out.Reset();
  err.Reset();
  if (watched) {
    startedWrite.Reset();
    char byte = 0;
    while (m_pid > 0 && (read(startedRead.Get(), &byte, 1) < 0 && errno == EINTR)) {
    }
    startedRead.Reset();
  }
}

Background::~Background() { Stop(); }

bool Background::running() {
  if (m_pid <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(m_pid, &status, WNOHANG);
  if (done == 0) return true;
  m_status = done == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m_pid = -1;
  return false;
}

int Background::WaitForExit(std::chrono::milliseconds limit) {
  if (!running()) return m_status;
  m_status = WaitFor(m_pid, limit);
  m_pid = -1;
  return m_status;
}

int Background::Stop(std::chrono::milliseconds limit) {
  if (!running()) return -1;
  kill(m_pid, SIGTERM);
  m_status = WaitFor(m_pid, limit);
  m_pid = -1;
  return m_status;
}

PausingHttpClient::PausingHttpClient(std::uint32_t uid, std::uint16_t port, const std::string& firstRequest,
                                     const std::string& secondRequest) {
  platform::UniqueFd reportWrite;
  platform::UniqueFd goRead;
  if (!platform::OpenPipe(m_report, reportWrite, O_CLOEXEC)) return;
  if (!platform::OpenPipe(goRead, m_go, O_CLOEXEC)) {
    m_report.Reset();
    return;
  }
  m_pid = fork();
  if (m_pid == 0) {
    // Reports: [int length][first answer], then [int error][int length][second answer].
    static char buffer[65536];
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      _exit(126);
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, platform::netfilter::testing::kOriginIpv4, &to.sin_addr);
    int length = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, firstRequest.data(), firstRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(firstRequest.size())) {
      const ssize_t n = ReadAnswer(fd, buffer, sizeof buffer);
      length = n > 0 ? static_cast<int>(n) : 0;
    }
    [[maybe_unused]] ssize_t w = write(reportWrite.Get(), &length, sizeof length);
    w = write(reportWrite.Get(), buffer, static_cast<std::size_t>(length));
    char byte = 0;
    w = read(goRead.Get(), &byte, 1);
    int error = 0;
    length = 0;
    if (send(fd, secondRequest.data(), secondRequest.size(), MSG_NOSIGNAL) < 0) {
      error = errno;
    } else {
      const ssize_t n = ReadAnswer(fd, buffer, sizeof buffer);
      if (n < 0) {
        error = static_cast<int>(-n);
      } else {
        length = static_cast<int>(n);
      }
    }
    w = write(reportWrite.Get(), &error, sizeof error);
    w = write(reportWrite.Get(), &length, sizeof length);
    w = write(reportWrite.Get(), buffer, static_cast<std::size_t>(length));
    _exit(0);
  }
}

PausingHttpClient::~PausingHttpClient() {
  m_go.Reset();
  m_report.Reset();
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

namespace {
// The limit of a wait for the child's report: only a failing wait runs into
// it (the relay answers or ends the connection in the end).
constexpr auto kReportLimit = std::chrono::seconds(90);
}  // namespace

std::string PausingHttpClient::WaitForFirstAnswer() {
  int length = 0;
  if (!ReadExactly(m_report.Get(), &length, sizeof length, kReportLimit)) return {};
  m_first.resize(static_cast<std::size_t>(length));
  if (length > 0 && !ReadExactly(m_report.Get(), m_first.data(), m_first.size(), kReportLimit)) return {};
  return m_first;
}

PausingHttpClient::Outcome PausingHttpClient::Continue() {
  Outcome outcome;
  outcome.first = m_first;
  const char go = 'g';
  if (write(m_go.Get(), &go, 1) != 1) return outcome;
  int length = 0;
  if (!ReadExactly(m_report.Get(), &outcome.secondError, sizeof outcome.secondError, kReportLimit) ||
      !ReadExactly(m_report.Get(), &length, sizeof length, kReportLimit)) {
    return outcome;
  }
  outcome.second.resize(static_cast<std::size_t>(length));
  if (length > 0 && !ReadExactly(m_report.Get(), outcome.second.data(), outcome.second.size(), kReportLimit)) {
    return outcome;
  }
  outcome.finished = true;
  return outcome;
}

}  // namespace e2e
