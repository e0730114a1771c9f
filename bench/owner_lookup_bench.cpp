// How long the relay takes to find the owner (uid, process, executable) of a
// new connection on a machine with 200 processes, 20 of them the user's,
// each holding descriptors; the connections come from one of the user's
// processes.
//
// As a browser does (path 0-2): the process opens a new connection for each
// lookup and keeps it open until the next.
//   direct: the least any lookup does: one sock_diag query for the uid and
//           inode, the descriptors of the process known to hold the socket,
//           and its executable link;
//   relay:  the relay's finder, kept across lookups (the state of a running
//           relay, which has met the program before);
//   first:  a new finder for each lookup: the first connection of a program
//           the relay has not met, found by the full look at every process.
// Under close load, as wrk with "Connection: close" does (path 3-4): the
// process keeps 64 connections open among its other descriptors, and for
// each lookup closes one of them and opens a new one, which takes the
// lowest free descriptor.
//   close-scan:  the plain scan: sock_diag, then the known process's
//                descriptors read from 0 until the socket is found;
//   close-relay: the relay's finder, told of each closed connection's
//                descriptor as the relay tells it (NoteClosed);
//   close-notes: the kernel's note of the connect (ConnectRecorder, here
//                attached to a cgroup2 folder of the bench's own that the
//                processes start in), the finder only where no note serves.
// Counters: median_us of each, and the ratio of its median to its direct
// path's (direct for 1-2, close-scan for 4-5; 1 = as fast); for 4-5
// links_per_lookup, the descriptor links the finder read per lookup (each a
// readlinkat), and for 5 noted, the share of lookups a note answered.
//
// Run as root, so that the user's processes can have a uid of their own;
// otherwise every process keeps the runner's uid.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/connect_owners.h"
#include "platform/netfilter/connect_recorder.h"
#include "platform/netfilter/socket_owner.h"
#include "platform/netfilter/testing/scratch_cgroup.h"

namespace {

using namespace platform::netfilter;

constexpr int kProcesses = 200;
constexpr int kUserEvery = 10;   // every tenth process is the user's
constexpr int kOwnerIndex = 150;  // the user's process that connects
constexpr int kDescriptorsEach = 16;
constexpr int kSlots = 64;  // the owner's connections under close load
constexpr uid_t kUserUid = 61234;
constexpr uid_t kOtherUid = 65534;

static_assert(kOwnerIndex % kUserEvery == 0, "the owner is one of the user's processes");

void BecomeUid(uid_t uid) {
  syscall(SYS_setresgid, uid, uid, uid);
  syscall(SYS_setresuid, uid, uid, uid);
}

// The 200 processes. They sleep, except the owner, which opens a new
// connection to `server` each time it is asked and closes the one before.
class BusyMachine {
 public:
  explicit BusyMachine(const Endpoint& server) {
    sockaddr_storage ss{};
    const socklen_t len = server.ToSockaddr(&ss);
    for (int i = 0; i < kProcesses; ++i) {
      platform::UniqueFd ours, theirs;
      if (i == kOwnerIndex) platform::OpenSocketPair(ours, theirs, SOCK_STREAM | SOCK_CLOEXEC);
      const pid_t pid = fork();
      if (pid == 0) {
        for (int fd = 0; fd < kDescriptorsEach; ++fd) open("/dev/null", O_RDONLY);
        if (i % kUserEvery == 0) {
          BecomeUid(kUserUid);
        } else if (i % 2 == 1) {
          BecomeUid(kOtherUid);
        }
        if (i != kOwnerIndex) {
          for (;;) pause();
        }
        ours.Reset();
        // Each command names a slot: its connection (if any) is closed and
        // a new one opened, which takes the lowest free descriptor.
        std::vector<platform::UniqueFd> open_fds(kSlots);
        unsigned char slot;
        while (read(theirs.Get(), &slot, 1) == 1) {
          platform::UniqueFd& open_fd = open_fds[slot % kSlots];
          open_fd.Reset();  // closed before the new one is opened
          open_fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          const char ok = connect(open_fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 1 : 0;
          if (write(theirs.Get(), &ok, 1) != 1) break;
        }
        _exit(0);
      }
      m_children.push_back(pid);
      if (i == kOwnerIndex) {
        theirs.Reset();
        m_control = std::move(ours);
        m_owner = pid;
      }
    }
  }
  ~BusyMachine() {
    m_control.Reset();
    for (pid_t pid : m_children) kill(pid, SIGKILL);
    for (pid_t pid : m_children) waitpid(pid, nullptr, 0);
  }

  // Closes the owner's connection of `slot` and opens a new one there.
  bool Connect(int slot = 0) {
    unsigned char c = static_cast<unsigned char>(slot);
    return write(m_control.Get(), &c, 1) == 1 && read(m_control.Get(), &c, 1) == 1 && c == 1;
  }
  pid_t owner() const { return m_owner; }

 private:
  std::vector<pid_t> m_children;
  platform::UniqueFd m_control;
  pid_t m_owner = 0;
};

// The direct path: sock_diag, then the known process's descriptors and
// executable.
std::optional<SocketOwner> DirectLookup(const Endpoint& peer, const Endpoint& server, pid_t known) {
  std::optional<SocketOwner> owner = LookupSocketBySockDiag(peer, server);
  if (!owner) return owner;
  const std::string link = "socket:[" + std::to_string(owner->inode) + "]";
  const std::string proc = "/proc/" + std::to_string(known);
  DIR* dir = opendir((proc + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  char target[64];
  while (dirent* entry = readdir(dir)) {
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
    if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
      owner->pid = known;
      break;
    }
  }
  closedir(dir);
  char exe[PATH_MAX];
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe);
  if (n > 0) owner->executable.assign(exe, static_cast<std::size_t>(n));
  return owner;
}

enum Path { kDirect = 0, kRelay = 1, kFirst = 2, kCloseScan = 3, kCloseRelay = 4, kCloseNotes = 5 };
double direct_median = 0;
double close_scan_median = 0;

// A listening socket on a free loopback port, and its address.
platform::UniqueFd LoopbackListener(Endpoint& address) {
  platform::UniqueFd owned(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = owned.Get();
  sockaddr_storage ss{};
  const socklen_t len = Endpoint::Loopback4(0).ToSockaddr(&ss);
  bind(listener, reinterpret_cast<sockaddr*>(&ss), len);
  listen(listener, 16);
  address = *LocalEndpointOf(listener);
  return owned;
}

double Median(std::vector<double> micros) {
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  return micros[micros.size() / 2];
}

// Reports the run's median; the base case of a pair keeps its median in
// `base`, the other reports its ratio to it.
void ReportMedian(benchmark::State& state, std::vector<double> micros, bool isBase, double& base) {
  const double median = Median(std::move(micros));
  state.counters["median_us"] = median;
  if (isBase) {
    base = median;
  } else if (base > 0) {
    state.counters["ratio"] = median / base;
  }
}

void BM_OwnerOfNewConnection(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  Endpoint server;
  platform::UniqueFd owned = LoopbackListener(server);
  const int listener = owned.Get();
  BusyMachine machine(server);
  SocketOwnerFinder finder;
  std::vector<double> micros;
  for (auto _ : state) {
    if (!machine.Connect()) {
      state.SkipWithError("cannot connect");
      break;
    }
    platform::UniqueFd accepted(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const Endpoint peer = *PeerEndpointOf(accepted.Get());
    const auto start = std::chrono::steady_clock::now();
    std::optional<SocketOwner> owner;
    if (path == kDirect) {
      owner = DirectLookup(peer, server, machine.owner());
    } else if (path == kRelay) {
      owner = finder.Find(peer, server);
    } else {
      SocketOwnerFinder fresh;
      owner = fresh.Find(peer, server);
    }
    const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    accepted.Reset();
    if (!owner || owner->pid != machine.owner() || owner->executable.empty()) {
      state.SkipWithError("owner not found");
      break;
    }
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  owned.Reset();
  if (micros.empty()) return;
  ReportMedian(state, std::move(micros), path == kDirect, direct_median);
  static const char* const kLabels[] = {"direct: sock_diag and the known process",
                                        "relay: the user's recent processes first",
                                        "first: a program not met before (full look)"};
  state.SetLabel(kLabels[path]);
}
// The direct path first: the others' ratios are to its median.
BENCHMARK(BM_OwnerOfNewConnection)
    ->Arg(kDirect)
    ->Arg(kRelay)
    ->Arg(kFirst)
    ->ArgName("path")
    ->Iterations(300)
    ->UseManualTime();

// Close load: the owner's 64 connections are opened first (untimed); each
// iteration then closes one of them and opens its successor.
void BM_OwnerUnderCloseLoad(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  Endpoint server;
  platform::UniqueFd owned = LoopbackListener(server);
  const int listener = owned.Get();
  // The notes' road: the machine's processes start in a folder of the
  // bench's own, where the program notes their connects.
  std::optional<platform::netfilter::testing::ScratchCgroup> cgroup;
  std::unique_ptr<ConnectOwners> notes;
  if (path == kCloseNotes) {
    cgroup.emplace();
    std::string why = cgroup->why_not();
    std::shared_ptr<const ConnectRecorder> recorder;
    if (why.empty()) recorder = ConnectRecorder::Attach(cgroup->folder(), &why);
    if (!recorder || !cgroup->Enter()) {
      state.SkipWithError(("no connect notes: " + why).c_str());
      return;
    }
    notes = std::make_unique<ConnectOwners>(recorder);
  }
  BusyMachine machine(server);
  if (cgroup) cgroup->Leave();
  SocketOwnerFinder finder;
  std::uint64_t noted = 0;
  std::vector<platform::UniqueFd> accepted(kSlots);
  std::vector<int> owner_fd(kSlots, -1);
  std::vector<std::uint64_t> owner_inode(kSlots, 0);
  std::uint32_t uid = 0;
  // Opens slot `slot` anew and finds its owner; the time of the lookup, or
  // a negative value when it failed.
  const auto turn = [&](int slot) -> double {
    if (!machine.Connect(slot)) return -1;
    accepted[slot].Reset();  // closed before the next is accepted
    accepted[slot].Reset(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const Endpoint peer = *PeerEndpointOf(accepted[slot].Get());
    // The relay has told the lookup of the closed connection by now.
    if (path != kCloseScan && owner_fd[slot] >= 0) {
      finder.NoteClosed(uid, machine.owner(), owner_fd[slot], owner_inode[slot]);
    }
    const auto acceptedAt = std::chrono::steady_clock::now();
    const auto start = std::chrono::steady_clock::now();
    std::optional<SocketOwner> owner;
    if (path == kCloseNotes) {
      // As the relay: sock_diag (its batch of one), the note, else the finder.
      owner = LookupSocketBySockDiag(peer, server);
      if (owner && notes->Complete(*owner, acceptedAt)) {
        ++noted;
      } else if (owner) {
        finder.Complete(*owner, acceptedAt);
      }
    } else if (path == kCloseRelay) {
      owner = finder.Find(peer, server);
    } else {
      owner = DirectLookup(peer, server, machine.owner());
    }
    const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!owner || owner->pid != machine.owner() || owner->executable.empty()) return -1;
    uid = owner->uid;
    owner_fd[slot] = owner->fd;
    owner_inode[slot] = owner->inode;
    return took;
  };
  for (int slot = 0; slot < kSlots; ++slot) {
    if (turn(slot) < 0) {
      state.SkipWithError("cannot open the owner's connections");
      break;
    }
  }
  std::vector<double> micros;
  const std::uint64_t linksBefore = finder.links_read();
  const std::uint64_t notedBefore = noted;
  int i = 0;
  for (auto _ : state) {
    // wrk's connections end in no particular order.
    const double took = turn((i++ * 37 + 11) % kSlots);
    if (took < 0) {
      state.SkipWithError("owner not found");
      break;
    }
    state.SetIterationTime(took / 1e6);
    micros.push_back(took);
  }
  accepted.clear();
  owned.Reset();
  if (micros.empty()) return;
  const double lookups = static_cast<double>(micros.size());
  if (path != kCloseScan) {
    state.counters["links_per_lookup"] = static_cast<double>(finder.links_read() - linksBefore) / lookups;
  }
  if (path == kCloseNotes) state.counters["noted"] = static_cast<double>(noted - notedBefore) / lookups;
  ReportMedian(state, std::move(micros), path == kCloseScan, close_scan_median);
  static const char* const kLabels[] = {"close-scan: sock_diag and the known process from 0",
                                        "close-relay: closed connections' descriptors first",
                                        "close-notes: the kernel's note of the connect"};
  state.SetLabel(kLabels[path - kCloseScan]);
}
// The plain scan first: the finder's ratio is to its median.
BENCHMARK(BM_OwnerUnderCloseLoad)
    ->Arg(kCloseScan)
    ->Arg(kCloseRelay)
    ->Arg(kCloseNotes)
    ->ArgName("path")
    ->Iterations(300)
    ->UseManualTime();

}  // namespace
