// For tests: a private network namespace for the test process, a throwaway
// echo server, a handler that records and answers as told, and programs run
// as a filtered user. Tests that install nftables rules run only inside
// their own namespace, so they never touch the machine's real rules, and the
// namespace (with its rules) disappears with the test process.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/login_defs.h"
#include "platform/netfilter/nf_tables_socket.h"
#include "platform/netfilter/redirect_batch.h"
#include "platform/netfilter/relay_handler.h"
#include "tests/testkit/wait_until.h"

namespace platform::netfilter::testing {

// The bound of every wait below for what the relay, a server or a client
// does: a fault fails the test instead of hanging it, and a machine whose
// every core is busy still gets there within it.
inline constexpr auto kWait = std::chrono::duration_cast<std::chrono::seconds>(testkit::kWaitLimit);

// The servers that a filtered user's relayed connections reach listen on
// addresses of the namespace's own that are not loopback: a filtered user's
// loopback connections are not redirected, so a server there would be
// reached past the relay. EnterPrivateNetwork puts them on the loopback
// device.
inline constexpr const char* kOriginIpv4 = "192.0.2.1";
inline constexpr const char* kOtherOriginIpv4 = "192.0.2.2";
inline constexpr const char* kOriginIpv6 = "2001:db8::1";
inline Endpoint Origin4(std::uint16_t port) { return *Endpoint::Parse(std::string(kOriginIpv4) + ":" + std::to_string(port)); }
inline Endpoint Origin6(std::uint16_t port) {
  return *Endpoint::Parse("[" + std::string(kOriginIpv6) + "]:" + std::to_string(port));
}

namespace detail {

// `address`/32 on the loopback device, under the label `label` ("lo:1").
inline bool AddLoopbackDeviceAddress4(int fd, const char* label, const char* address) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &in->sin_addr) != 1 || ioctl(fd, SIOCSIFADDR, &ifr) != 0) return false;
  in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = 0xffffffffu;
  return ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
}

// `address`/128 on the loopback device (the kernel's in6_ifreq).
inline bool AddLoopbackDeviceAddress6(const char* address) {
  struct {
    in6_addr addr;
    std::uint32_t prefixLength;
    int index;
  } request{};
  const UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  request.prefixLength = 128;
  request.index = static_cast<int>(if_nametoindex("lo"));
  return inet_pton(AF_INET6, address, &request.addr) == 1 && request.index > 0 &&
         ioctl(fd.Get(), SIOCSIFADDR, &request) == 0;
}

}  // namespace detail

// Moves the calling thread (the test's main thread, so every thread it
// starts later) into a fresh network namespace with loopback up, once per
// process. "" when that worked and nftables answers there; otherwise why the
// tests that need it cannot run.
inline const std::string& EnterPrivateNetwork() {
  static const std::string why_not = [] () -> std::string {
    if (geteuid() != 0) return "needs root (network namespace, nftables)";
    if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd && ioctl(fd.Get(), SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd.Get(), SIOCSIFFLAGS, &ifr) == 0);
    const bool origins = up && detail::AddLoopbackDeviceAddress4(fd.Get(), "lo:1", kOriginIpv4) &&
                         detail::AddLoopbackDeviceAddress4(fd.Get(), "lo:2", kOtherOriginIpv4) &&
                         detail::AddLoopbackDeviceAddress6(kOriginIpv6);
    fd.Reset();
    if (!up) return "cannot bring up loopback in the new namespace";
    if (!origins) return std::string("cannot add the origins' addresses: ") + std::strerror(errno);
    std::string error;
    auto session = NfTablesSocket::Open(&error);
    if (session == nullptr) return "nftables: " + error;
    if (!session->Commit(BuildRemoveBatch("ks_probe"), &error)) return "nftables is not available: " + error;
    return {};
  }();
  return why_not;
}

namespace detail {

// Whether any process of the machine runs as `uid` (its real user, from its
// status: a non-dumpable process's /proc entry is root's).
inline bool AnyProcessRunsAs(uid_t uid) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const std::string wanted = "Uid:\t" + std::to_string(uid) + "\t";
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/status";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char text[4096];
    const ssize_t got = read(fd.Get(), text, sizeof text - 1);
    if (got <= 0) continue;
    text[got] = '\0';
    if (std::strstr(text, wanted.c_str()) != nullptr) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Takes `uid` for this test process until it ends: an exclusive lock on a
// file named by the uid, which test programs running side by side share.
// True when this process holds it (now or from an earlier call).
inline bool ReserveTestUid(uid_t uid) {
  static std::mutex mutex;
  static std::map<uid_t, UniqueFd> held;  // kept open for the process's life
  std::lock_guard<std::mutex> lock(mutex);
  if (held.count(uid) != 0) return true;
  const char* folder = "/tmp/kinshield-test-uids";
  mkdir(folder, 0755);
  const std::string path = std::string(folder) + "/" + std::to_string(uid);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  // A process left running as it by an earlier run would be taken for the
  // test user's own.
  if (AnyProcessRunsAs(uid)) return false;
  held.emplace(uid, std::move(fd));
  return true;
}

}  // namespace detail

// An ordinary uid (within login.defs' range) that no account uses, so a
// child can take it without anything to clean up. Test programs that run
// side by side each get their own (a uid is reserved for the process's
// life): the core finds a user's desktop and client among every process of
// the machine, so two tests acting as one uid would meet each other's.
// Within one process the same uid comes back until an account takes it.
inline uid_t UnusedOrdinaryUid() {
  const UidRange range = ReadLoginDefsUidRange();
  for (std::uint32_t uid = range.max; uid >= range.min; --uid) {
    if (getpwuid(uid) == nullptr && detail::ReserveTestUid(uid)) return uid;
  }
  return range.max;
}

// A socket of `uid` (the kernel counts a socket as its maker's file-system
// uid's, and the redirect rules match that), marked with `mark` unless 0,
// bound to `from` unless empty, connected to `to`; blocking, with bounded
// waits. Empty when it did not connect. Made in this process rather than a
// child's: nothing but the test says when its side ends.
inline UniqueFd ConnectAs(uid_t uid, const Endpoint& to, const Endpoint& from = {}, std::uint32_t mark = 0) {
  setfsuid(uid);
  UniqueFd fd(socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setfsuid(0);
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (mark != 0) setsockopt(fd.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  const timeval timeout{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_storage ss{};
  if (!from.empty()) {
    const socklen_t len = from.ToSockaddr(&ss);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return UniqueFd();
  }
  const socklen_t len = to.ToSockaddr(&ss);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return UniqueFd();
  return fd;
}

// A listening socket at `at`; empty when the system refuses.
inline UniqueFd ListenOn(const Endpoint& at) {
  UniqueFd fd(socket(at.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (at.is_v6()) setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = at.ToSockaddr(&ss);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.Get(), 64) != 0) return UniqueFd();
  return fd;
}

// Echoes every byte back and closes its side when the client does. Each
// connection gets a thread; what each connection brought is kept.
class EchoServer {
 public:
  struct Seen {
    Endpoint peer;
    std::string received;
    bool reset = false;
  };

  explicit EchoServer(const Endpoint& at = Origin4(0)) {
    m_listener = ListenOn(at);
    if (m_listener) m_endpoint = *LocalEndpointOf(m_listener.Get());
    m_thread = std::thread([this] { AcceptLoop(); });
  }
  ~EchoServer() {
    m_stop = true;
    m_thread.join();
    for (auto& t : m_workers) t.join();
  }

  bool ok() const { return m_listener.Valid(); }
  const Endpoint& endpoint() const { return m_endpoint; }

  // Waits until `n` connections have ended; their records.
  std::vector<Seen> WaitForFinished(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWait, [&] { return m_finished.size() >= n; });
    return m_finished;
  }
  std::size_t accepted() const { return m_accepted; }

 private:
  void AcceptLoop() {
    while (!m_stop && m_listener) {
      pollfd p{m_listener.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd = accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      m_accepted++;
      const Endpoint peer = *Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      m_workers.emplace_back([this, fd, peer] { Serve(UniqueFd(fd), peer); });
    }
  }

  void Serve(UniqueFd owned, const Endpoint& peer) {
    const int fd = owned.Get();
    Seen seen;
    seen.peer = peer;
    char buf[65536];
    const auto give_up = std::chrono::steady_clock::now() + kWait;
    while (!m_stop && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        seen.reset = true;
        break;
      }
      seen.received.append(buf, static_cast<std::size_t>(n));
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = send(fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          seen.reset = true;
          break;
        }
        off += w;
      }
      if (seen.reset) break;
    }
    shutdown(fd, SHUT_WR);
    owned.Reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished.push_back(std::move(seen));
    m_cv.notify_all();
  }

  UniqueFd m_listener;
  Endpoint m_endpoint;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_accepted{0};
  std::thread m_thread;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Seen> m_finished;
};

// Records every callback and answers as the test says. Thread-safe.
class RecordingHandler : public RelayHandler {
 public:
  using ConnectAnswer = std::function<RelayConnectVerdict(const ConnectionInfo&)>;
  using DataAnswer = std::function<ChunkVerdict(Direction, std::string_view)>;

  // How later callbacks answer (by default: allow and pass everything).
  void AnswerConnects(ConnectAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    on_connect_ = std::move(answer);
  }
  void AnswerData(DataAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    on_data_ = std::move(answer);
  }

  RelayConnectVerdict OnConnect(const ConnectionInfo& info) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connects.push_back(info);
    m_cv.notify_all();
    return on_connect_(info);
  }
  ChunkVerdict OnData(const ConnectionInfo& info, Direction direction, std::string_view chunk) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    (direction == Direction::kOutbound ? m_outbound : m_inbound)[info.id].append(chunk);
    m_cv.notify_all();
    return on_data_(direction, chunk);
  }
  void OnEndOfStream(const ConnectionInfo& info, Direction direction) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ends.emplace_back(info.id, direction);
    m_cv.notify_all();
  }
  void OnClosed(const ConnectionInfo& info, CloseReason reason) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed[info.id] = reason;
    }
    m_cv.notify_all();
  }

  std::vector<ConnectionInfo> WaitForConnects(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWait, [&] { return m_connects.size() >= n; });
    return m_connects;
  }
  std::map<std::uint64_t, CloseReason> WaitForClosed(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWait, [&] { return m_closed.size() >= n; });
    return m_closed;
  }
  bool WaitForEndOfStream(std::uint64_t id, Direction direction) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kWait, [&] {
      for (const auto& [ended, d] : m_ends) {
        if (ended == id && d == direction) return true;
      }
      return false;
    });
  }
  // Waits until `size` bytes of `direction` were shown for `id`.
  std::string WaitForSeen(std::uint64_t id, Direction direction, std::size_t size) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto& map = direction == Direction::kOutbound ? m_outbound : m_inbound;
    m_cv.wait_for(lock, kWait, [&] { return map[id].size() >= size; });
    return map[id];
  }
  std::string Seen(std::uint64_t id, Direction direction) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& map = direction == Direction::kOutbound ? m_outbound : m_inbound;
    const auto it = map.find(id);
    return it == map.end() ? std::string() : it->second;
  }
  std::size_t connect_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connects.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  ConnectAnswer on_connect_ = [](const ConnectionInfo&) { return RelayConnectVerdict::Allow(); };
  DataAnswer on_data_ = [](Direction, std::string_view) { return ChunkVerdict::Pass(); };
  std::vector<ConnectionInfo> m_connects;
  std::map<std::uint64_t, std::string> m_outbound;
  std::map<std::uint64_t, std::string> m_inbound;
  std::map<std::uint64_t, CloseReason> m_closed;
  std::vector<std::pair<std::uint64_t, Direction>> m_ends;
};

struct ClientResult {
  int connect_error = -1;  // errno of connect(), 0 when it worked
  int io_error = 0;        // errno of the first failed send or recv, 0 if none
  std::string received;    // bytes received before the end
  bool completed = false;  // the child reported back
};

// A child process that takes `uid`, connects to `to`, sends `payload`, closes
// its sending side and reads until the end of the stream, sending and
// reading at the same time (so echoes of large payloads cannot deadlock).
// The child uses system calls only: the parent has threads.
class ClientProcess {
 public:
  // `bind_to`, when given, is the child's own endpoint (bound with
  // SO_REUSEADDR, so two children may share it towards different servers).
  ClientProcess(uid_t uid, const Endpoint& to, std::string payload, std::size_t max_receive = 1 << 20,
                const Endpoint& bind_to = {})
      : m_payload(std::move(payload)), bind_to_(bind_to) {
    m_received.resize(max_receive);
    UniqueFd reportWrite;
    if (!OpenPipe(m_pipe, reportWrite, O_CLOEXEC)) return;
    m_pid = fork();
    if (m_pid == 0) {
      CloseInChild(m_pipe.Get());
      // A program holds none of the relay's sockets: a copy left in this
      // child would keep a socket the relay closes from sending its end.
      const unsigned keep = static_cast<unsigned>(reportWrite.Get());
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0u, 0);
      RunChild(uid, to, reportWrite.Get());
    }
    reportWrite.Reset();
  }
  ~ClientProcess() {
    Finish();
  }
  pid_t pid() const { return m_pid; }

  // Waits for the child's report and its end. The child gives up by itself
  // after kWait of silence and reports ETIMEDOUT; this bound only catches a
  // child that never reports (`completed` stays false).
  ClientResult Finish() {
    if (m_pid <= 0) return m_result;
    std::string report;
    char buf[65536];
    const auto give_up = std::chrono::steady_clock::now() + 2 * kWait;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{m_pipe.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(m_pipe.Get(), buf, sizeof buf);
      if (n <= 0) break;
      report.append(buf, static_cast<std::size_t>(n));
    }
    m_pipe.Reset();
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = 0;
    int header[2];
    if (report.size() >= sizeof header) {
      std::memcpy(header, report.data(), sizeof header);
      m_result.connect_error = header[0];
      m_result.io_error = header[1];
      m_result.received = report.substr(sizeof header);
      m_result.completed = true;
    }
    return m_result;
  }

 private:
  [[noreturn]] void RunChild(uid_t uid, const Endpoint& to, int report) {
    int header[2] = {0, 0};
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      _exit(3);
    }
    const int fd = socket(to.family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    if (!bind_to_.empty()) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const socklen_t own = bind_to_.ToSockaddr(&ss);
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), own) != 0) {
        header[0] = errno;
        [[maybe_unused]] ssize_t w = write(report, header, sizeof header);
        _exit(0);
      }
    }
    const socklen_t len = to.ToSockaddr(&ss);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      header[0] = errno;
      [[maybe_unused]] ssize_t w = write(report, header, sizeof header);
      _exit(0);
    }
    std::size_t sent = 0;
    std::size_t got = 0;
    bool shut = false;
    for (;;) {
      if (sent == m_payload.size() && !shut) {
        shutdown(fd, SHUT_WR);
        shut = true;
      }
      pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
      const int ready = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
      if (ready <= 0) {
        header[1] = ready == 0 ? ETIMEDOUT : errno;
        break;
      }
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        const ssize_t n = recv(fd, m_received.data() + got, m_received.size() - got, MSG_DONTWAIT);
        if (n == 0 || got == m_received.size()) break;
        if (n < 0 && errno != EAGAIN) {
          header[1] = errno;
          break;
        }
        if (n > 0) got += static_cast<std::size_t>(n);
      }
      if (!shut && (p.revents & POLLOUT)) {
        const ssize_t n = send(fd, m_payload.data() + sent, m_payload.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          header[1] = errno;
          break;
        }
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    }
    [[maybe_unused]] ssize_t w = write(report, header, sizeof header);
    for (std::size_t off = 0; off < got;) {
      const ssize_t n = write(report, m_received.data() + off, got - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    _exit(0);
  }

  std::string m_payload;
  Endpoint bind_to_;
  std::string m_received;
  pid_t m_pid = -1;
  UniqueFd m_pipe;
  ClientResult m_result;
};

}  // namespace platform::netfilter::testing
