#include "platform/netfilter/loopback_listener.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/base/read_file.h"
#include "platform/netfilter/endpoint.h"
#include "platform/netfilter/proc_net_tcp.h"
#include "platform/netfilter/socket_owner.h"

namespace platform::netfilter {
namespace {

// How long a server may take to accept before its socket belongs to it.
constexpr auto kAcceptWait = std::chrono::seconds(3);
constexpr auto kAcceptStep = std::chrono::milliseconds(20);

struct Row {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The server's side of the connection: its own endpoint is our peer.
std::optional<Row> ServerSocket(const Endpoint& local, const Endpoint& peer) {
  if (auto owner = LookupSocketBySockDiag(peer, local)) return Row{owner->uid, owner->inode};
  const auto text = platform::ReadFileToString(local.is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!text) return std::nullopt;
  const auto row = FindProcNetTcpRow(*text, local.family, peer, local);
  if (!row) return std::nullopt;
  return Row{row->uid, row->inode};
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

const char* ListenerVerdictName(ListenerVerdict verdict) {
  switch (verdict) {
    case ListenerVerdict::kProgram: return "the expected program";
    case ListenerVerdict::kOtherUser: return "another user's socket";
    case ListenerVerdict::kOtherProgram: return "another program";
    case ListenerVerdict::kHidden: return "a process that cannot be read";
    case ListenerVerdict::kUnknown: return "no socket found";
  }
  return "?";
}

ListenerCheck CheckLoopbackListener(int fd, std::uint32_t uid, const std::filesystem::path& program) {
  ListenerCheck check;
  const auto local = LocalEndpointOf(fd);
  const auto peer = PeerEndpointOf(fd);
  if (!local || !peer) return check;
  // An accepted socket has no inode until the server's accept took it.
  std::optional<Row> row;
  const auto until = std::chrono::steady_clock::now() + kAcceptWait;
  for (;;) {
    row = ServerSocket(*local, *peer);
    if ((row && row->inode != 0) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(kAcceptStep);
  }
  if (!row) return check;
  check.uid = row->uid;
  if (row->uid != uid) {
    check.verdict = ListenerVerdict::kOtherUser;
    return check;
  }
  if (row->inode == 0) return check;
  SocketOwnerFinder finder;
  check.pid = finder.FindPidOfSocket(row->inode, uid);
  if (check.pid == 0) {
    check.verdict = ListenerVerdict::kHidden;
    return check;
  }
  const std::filesystem::path exe = "/proc/" + std::to_string(check.pid) + "/exe";
  std::error_code error;
  check.executable = std::filesystem::read_symlink(exe, error).string();
  check.verdict = SameFile(exe, program) ? ListenerVerdict::kProgram : ListenerVerdict::kOtherProgram;
  return check;
}

}  // namespace platform::netfilter
