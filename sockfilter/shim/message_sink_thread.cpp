#include "sockfilter/shim/message_sink_thread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/sink/sink_folder.h"
#include "platform/sink/sink_sender_check.h"
#include "platform/sink/sink_socket.h"
#include "sockfilter/core/helper_protocol.h"
#include "sockfilter/link/provider_settings.h"
#include "sockfilter/shim/filter_thread.h"
#include "sockfilter/shim/helper_client.h"
#include "sockfilter/shim/process_state.h"
#include "sockfilter/shim/relayed_sockets.h"
#include "sockfilter/shim/socket_records.h"
#include "sockfilter/sink/connection_drop.h"
#include "sockfilter/sink/message_sink.h"

namespace sockfilter {
namespace {

#ifdef KS_SOCKFILTER_TEST_BUILD
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

std::atomic<bool> g_started{false};
// The sink of this process, for the forked child and the end of the
// program: its descriptors and the pid it was made in.
std::atomic<int> g_socketFd{-1};
std::atomic<int> g_folderFd{-1};
std::atomic<pid_t> g_sinkPid{0};
// The sink socket's inode: the close and dup hooks may run before or after
// the program's call took the number, so they wake the thread only when the
// number still holds the sink's own socket.
std::atomic<std::uint64_t> g_socketInode{0};

// The program's sockets through its own descriptors (connection_drop.h).
class ProcessSockets final : public HeldSockets {
 public:
  int Hold(int fd) override { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  void Release(int held) override { platform::UniqueFd{held}.Reset(); }
  std::optional<Chain> ChainOf(int held) override {
    int family = 0, type = 0;
    socklen_t length = sizeof family;
    if (getsockopt(held, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0 || family != AF_INET) return std::nullopt;
    length = sizeof type;
    if (getsockopt(held, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return std::nullopt;
    if (type == SOCK_STREAM) return Chain::Tcp;
    if (type == SOCK_DGRAM) return Chain::Udp;
    return std::nullopt;
  }
  std::optional<Destination> Ipv4PeerOf(int held) override {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(held, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
      return std::nullopt;
    }
    // A connection the helper relays: the server the program asked for, not
    // the helper's end on this machine.
    if (const std::optional<RelayedEnds> ends = FindRelayed(SocketInodeOf(held))) {
      if (ends->peer.ss_family != AF_INET) return std::nullopt;
      memcpy(&peer, &ends->peer, sizeof peer);
    }
    Destination destination;
    memcpy(destination.address.data(), &peer.sin_addr, 4);
    destination.port = ntohs(peer.sin_port);
    return destination;
  }
  bool Disconnect(int held) override {
    // A connect to no address dissolves the association: a TCP peer is
    // sent a reset and the socket's pending error becomes ECONNRESET; the
    // program's descriptor stays its own, so nothing it holds is closed
    // under it.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    return connect(held, &none, sizeof none) == 0;
  }
};

std::string ProgramPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("?");
}

void WriteLog(const std::string& line) {
  // Inside a program that is not ours: the system log, never its output.
  // The tests' library also writes it to the program's standard error.
  syslog(LOG_USER | LOG_NOTICE, "kinshield: %s", line.c_str());
  if (kTestBuild) fprintf(stderr, "kinshield: %s\n", line.c_str());
}

void* RunSink(void*) {
  MarkThreadInsideFilter();
  try {
    // Made first: it settles which root the library reads its paths under.
    DecideProcess();
    const std::uint32_t uid = static_cast<std::uint32_t>(geteuid());
    platform::UniqueFd folder;
    if (platform::sink::OpenSinkFolder(uid, true, folder) != platform::sink::SinkFolderResult::kOk) return nullptr;
    platform::sink::SinkSocket socket = platform::sink::SinkSocket::Bind(folder.Get(), std::to_string(getpid()));
    if (!socket.Valid()) return nullptr;
    struct stat own {};
    if (fstat(socket.Descriptor(), &own) != 0) return nullptr;
    g_socketInode.store(static_cast<std::uint64_t>(own.st_ino));
    g_socketFd.store(socket.Descriptor());
    g_folderFd.store(folder.Release());
    g_sinkPid.store(getpid());
    SinkActions actions;
    actions.programPath = &ProgramPath;
    actions.dropConnections = [] {
      ProcessSockets sockets;
      return static_cast<int>(DropOutsideConnections(SocketRecords(), sockets).size());
    };
    actions.refreshUserData = [] {
      // Only a helper that runs holds lists; one started later fetches them.
      if (std::optional<HelperChannel> channel = OpenRunningHelperChannel()) {
        HelperRequest refresh;
        refresh.kind = HelperRequestKind::kRefresh;
        if (channel->Send(EncodeRequest(refresh))) channel->Receive(-1);
      }
    };
    MessageSink sink(
        std::move(actions),
        [uid](const platform::sink::SinkDatagram& datagram) {
          return platform::sink::JudgeSender(datagram.credentialsKnown, datagram.pid, datagram.uid, uid,
                                             ClientProgramPath());
        },
        &WriteLog);
    const int descriptor = socket.Descriptor();
    sink.Serve(socket, [descriptor] { return g_socketFd.load() == descriptor; });
    // Ended by the program's close (MessageSinkDescriptorGone): the number
    // is the program's now. Otherwise the socket failed and is still ours.
    if (g_socketFd.exchange(-1) != socket.Descriptor()) socket.Forget();
  } catch (...) {
    // No sink then; the program goes on without one.
  }
  return nullptr;
}

bool MaySink() {
  uid_t real = 0, effective = 0, saved = 0;
  return getresuid(&real, &effective, &saved) == 0 && effective != 0 && real == effective && saved == effective;
}

__attribute__((destructor)) void RemoveSinkName() {
  const int folder = g_folderFd.load();
  if (folder >= 0 && g_sinkPid.load() == getpid()) {
    const std::string name = std::to_string(getpid());
    unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

void StartMessageSink() {
  if (g_started.load(std::memory_order_acquire) || g_started.exchange(true)) return;
  if (!MaySink()) return;
  const int savedErrno = errno;
  // The thread takes none of the program's signals.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attributes, &RunSink, nullptr);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = savedErrno;
}

void MessageSinkDescriptorGone(int fd) {
  if (fd < 0) return;
  int expected = fd;
  if (g_socketFd.compare_exchange_strong(expected, -1)) {
    // Wakes the sink's thread, whose receive then ends.
    const int savedErrno = errno;
    struct stat now {};
    if (fstat(fd, &now) == 0 && S_ISSOCK(now.st_mode) &&
        static_cast<std::uint64_t>(now.st_ino) == g_socketInode.load()) {
      shutdown(fd, SHUT_RDWR);
    }
    errno = savedErrno;
  }
  expected = fd;
  g_folderFd.compare_exchange_strong(expected, -1);
}

void MessageSinkAfterFork() {
  const int socketFd = g_socketFd.exchange(-1);
  const int folderFd = g_folderFd.exchange(-1);
  platform::UniqueFd{socketFd}.Reset();
  platform::UniqueFd{folderFd}.Reset();
  g_sinkPid.store(0);
  g_started.store(false);
}

}  // namespace sockfilter
