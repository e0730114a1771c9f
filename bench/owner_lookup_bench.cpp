// How long the relay takes to find the process that owns a new connection,
// on a machine with 200 more processes of their own descriptors: the relay's
// path (the processes where the user's connections were found before are
// asked first) and the direct path (reading every process's descriptors, as
// each lookup did before). Counters: median_us of each, and ratio, the
// direct path's median over ours.
//
// The connections are opened by a child process made after the others (so
// that a full look meets most of them before it), one new connection per
// lookup.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <vector>

#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/socket_owner.h"

namespace {

using namespace platform::netfilter;

constexpr int kProcesses = 200;
constexpr int kDescriptorsEach = 16;

// Sleeping processes, each holding descriptors; half of them another uid's.
class BusyMachine {
 public:
  BusyMachine() {
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (int fd = 0; fd < kDescriptorsEach; ++fd) open("/dev/null", O_RDONLY);
        if (i % 2 == 1) {
          syscall(SYS_setresgid, 65534, 65534, 65534);
          syscall(SYS_setresuid, 65534, 65534, 65534);
        }
        for (;;) pause();
      }
      m_children.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (pid_t pid : m_children) kill(pid, SIGKILL);
    for (pid_t pid : m_children) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_children;
};

// A child that opens a new connection to `server` each time it is asked,
// and keeps it open until the next.
class Program {
 public:
  explicit Program(const Endpoint& server) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    sockaddr_storage ss{};
    const socklen_t len = server.ToSockaddr(&ss);
    m_pid = fork();
    if (m_pid == 0) {
      close(pair[0]);
      int open_fd = -1;
      char command;
      while (read(pair[1], &command, 1) == 1) {
        if (open_fd >= 0) close(open_fd);
        open_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const char ok = connect(open_fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 1 : 0;
        if (write(pair[1], &ok, 1) != 1) break;
      }
      _exit(0);
    }
    close(pair[1]);
    m_control = pair[0];
  }
  ~Program() {
    close(m_control);
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  bool Connect() {
    char c = 'c';
    return write(m_control, &c, 1) == 1 && read(m_control, &c, 1) == 1 && c == 1;
  }

 private:
  pid_t m_pid = -1;
  int m_control = -1;
};

struct Medians {
  double ours = 0;
  double direct = 0;
};
Medians medians;

void BM_OwnerOfNewConnection(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = Endpoint::Loopback4(0).ToSockaddr(&ss);
  bind(listener, reinterpret_cast<sockaddr*>(&ss), len);
  listen(listener, 16);
  const Endpoint server = *LocalEndpointOf(listener);
  BusyMachine machine;
  Program program(server);
  SocketOwnerFinder finder;
  std::vector<double> micros;
  for (auto _ : state) {
    if (!program.Connect()) {
      state.SkipWithError("cannot connect");
      break;
    }
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const Endpoint peer = *PeerEndpointOf(accepted);
    const auto start = std::chrono::steady_clock::now();
    std::optional<SocketOwner> owner;
    if (direct) {
      SocketOwnerFinder fresh;
      owner = fresh.Find(peer, server);
    } else {
      owner = finder.Find(peer, server);
    }
    const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    close(accepted);
    if (!owner || owner->pid == 0) {
      state.SkipWithError("owner not found");
      break;
    }
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  close(listener);
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  const double median = micros[micros.size() / 2];
  (direct ? medians.direct : medians.ours) = median;
  state.counters["median_us"] = median;
  if (medians.ours > 0 && medians.direct > 0) state.counters["ratio"] = medians.direct / medians.ours;
  state.SetLabel(direct ? "direct: every process's descriptors" : "relay: the user's recent processes first");
}
BENCHMARK(BM_OwnerOfNewConnection)->Arg(0)->Arg(1)->ArgName("direct")->Iterations(300)->UseManualTime();

}  // namespace
