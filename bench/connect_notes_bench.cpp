// New connections through the relay, one after another from a filtered
// uid: each connects, sends a byte, reads the server's byte back and closes
// (the relay's accept, owner lookup and upstream connect are the whole of
// its cost); fresh:0, all from one program (a browser, wrk), fresh:1, each
// from a new process (a command's curl: the process is forked for it, in
// every path alike). In one run:
//   direct: the same program as an unfiltered uid, straight to the server;
//   proc:   through the relay, each owner looked for through /proc (the
//           guesses of the program's descriptors, sock_diag before them);
//   notes:  through the relay, each owner taken from the kernel's note of
//           the connect (ConnectRecorder, attached for this path only, at a
//           cgroup2 folder of the bench's own that the program starts in).
// Counters: per_conn_us, the program's time per connection (its median over
// the rounds), and ratio, that over direct's; notes also gives noted, the
// share of connections whose owner a note gave. Alternate the paths' runs
// with --benchmark_repetitions for figures on a busy machine.
//
// Needs root: a network namespace of its own with the redirect rules, and
// uids of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/connect_recorder.h"
#include "platform/netfilter/outbound_interceptor.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/testing/scratch_cgroup.h"

namespace {

using namespace platform::netfilter;
using platform::UniqueFd;

constexpr int kConnections = 1000;  // per round
enum Path { kDirect = 0, kProc = 1, kNotes = 2 };
double direct_us[2] = {};

class AllowAll : public RelayHandler {
 public:
  RelayConnectVerdict OnConnect(const ConnectionInfo&) override { return RelayConnectVerdict::Allow(false); }
  ChunkVerdict OnData(const ConnectionInfo&, Direction, std::string_view) override { return ChunkVerdict::Pass(); }
  void OnClosed(const ConnectionInfo&, CloseReason) override {}
};

// Takes each connection, answers its byte and closes, one at a time.
class ByteServer {
 public:
  ByteServer() : m_listener(testing::ListenOn(testing::Origin4(0))) {
    if (m_listener) m_endpoint = *LocalEndpointOf(m_listener.Get());
    m_thread = std::thread([this] {
      while (!m_stop) {
        UniqueFd c(accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        char b;
        if (recv(c.Get(), &b, 1, 0) == 1) send(c.Get(), &b, 1, MSG_NOSIGNAL);
      }
    });
  }
  ~ByteServer() {
    m_stop = true;
    shutdown(m_listener.Get(), SHUT_RDWR);
    m_thread.join();
  }
  const Endpoint& endpoint() const { return m_endpoint; }

 private:
  UniqueFd m_listener;
  Endpoint m_endpoint;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One connection to `to`: false when it failed.
bool ExchangeOneByte(const sockaddr_storage& ss, socklen_t length) {
  const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  char b = 'x';
  return fd && connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), length) == 0 &&
         send(fd.Get(), &b, 1, MSG_NOSIGNAL) == 1 && recv(fd.Get(), &b, 1, 0) == 1;
}

// A program of `uid` makes kConnections connections to `to` (with `fresh`,
// each in a child of its own); its time per connection in microseconds, or
// a negative value when one failed.
double RunProgram(uid_t uid, const Endpoint& to, bool fresh) {
  UniqueFd readEnd, writeEnd;
  if (!platform::OpenPipe(readEnd, writeEnd, O_CLOEXEC)) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    sockaddr_storage ss{};
    const socklen_t length = to.ToSockaddr(&ss);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    double result = 0;
    const int count = fresh ? kConnections / 4 : kConnections;
    for (int i = 0; i < count && result == 0; ++i) {
      if (!fresh) {
        if (!ExchangeOneByte(ss, length)) result = -1;
        continue;
      }
      const pid_t one = fork();
      if (one == 0) _exit(ExchangeOneByte(ss, length) ? 0 : 1);
      int status = 0;
      if (one < 0 || waitpid(one, &status, 0) != one || !WIFEXITED(status) || WEXITSTATUS(status) != 0) result = -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (result == 0) {
      result = ((end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3) / count;
    }
    _exit(write(writeEnd.Get(), &result, sizeof result) == sizeof result ? 0 : 1);
  }
  writeEnd.Reset();
  double result = -1;
  if (read(readEnd.Get(), &result, sizeof result) != sizeof result) result = -1;
  waitpid(child, nullptr, 0);
  return result;
}

void BM_NewConnections(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const bool fresh = state.range(1) != 0;
  if (const std::string& why = testing::EnterPrivateNetwork(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  static const uid_t filtered = testing::UnusedOrdinaryUid();
  static const uid_t unfiltered = testing::UnusedOrdinaryUid();
  ByteServer server;
  testing::ScratchCgroup cgroup;
  AllowAll handler;
  OutboundInterceptor interceptor(&handler);
  InterceptorConfig config;
  config.note_connects = false;
  config.uids = {filtered};
  if (path == kNotes) {
    std::string why = cgroup.why_not();
    if (why.empty()) config.relay.connect_records = ConnectRecorder::Attach(cgroup.folder(), &why);
    if (config.relay.connect_records == nullptr) {
      state.SkipWithError(("no connect notes: " + why).c_str());
      return;
    }
  }
  std::string error;
  if (path != kDirect && !interceptor.Start(config, &error)) {
    state.SkipWithError(("cannot start the relay: " + error).c_str());
    return;
  }
  // Every path's program starts in the folder: only the notes' has the
  // program attached there.
  if (!cgroup.why_not().empty() || !cgroup.Enter()) {
    state.SkipWithError("cannot enter a cgroup2 folder of the bench's own");
    return;
  }
  std::vector<double> rounds;
  for (auto _ : state) {
    const double us = RunProgram(path == kDirect ? unfiltered : filtered, server.endpoint(), fresh);
    if (us < 0) {
      state.SkipWithError("a connection failed");
      break;
    }
    state.SetIterationTime(us / 1e6);
    rounds.push_back(us);
  }
  cgroup.Leave();
  if (rounds.empty()) return;
  std::sort(rounds.begin(), rounds.end());
  const double median = rounds[rounds.size() / 2];
  state.counters["per_conn_us"] = median;
  if (path == kDirect) {
    direct_us[fresh] = median;
  } else if (direct_us[fresh] > 0) {
    state.counters["ratio"] = median / direct_us[fresh];
  }
  if (path == kNotes) {
    const RelayStats stats = interceptor.relay().stats();
    state.counters["noted"] = stats.accepted ? static_cast<double>(stats.owners_noted) / stats.accepted : 0;
  }
  static const char* const kLabels[] = {"direct", "proc: owners through /proc", "notes: owners from connect notes"};
  state.SetLabel(kLabels[path]);
}
// Direct first: the others' ratios are to it.
BENCHMARK(BM_NewConnections)
    ->ArgsProduct({{kDirect, kProc, kNotes}, {0, 1}})
    ->ArgNames({"path", "fresh"})
    ->Iterations(5)
    ->UseManualTime();

}  // namespace
