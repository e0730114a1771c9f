#include "platform/pipe/pipe_peer_check.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/pipe/unix_peer.h"
#include "platform/process/client_record.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_identity.h"
#include "platform/process/process_list.h"
#include "platform/process/program_file.h"

namespace platform::pipe {
namespace {

using process::GenuineVerdict;
using process::ProcessHandle;

// The listener servers found genuine, by user. Made on first use and kept
// for the life of the process (a late connection may still ask).
struct TrustedServers {
  std::mutex lock;
  std::map<std::uint32_t, std::shared_ptr<const ProcessHandle>> byUser;
};

TrustedServers& Servers() {
  static auto* servers = new TrustedServers;
  return *servers;
}

}  // namespace

GenuineVerdict JudgeClientPeer(const PeerCredentials& peer) {
  if (!peer.valid || peer.pid <= 0) return GenuineVerdict::kGone;
  const std::optional<ProcessHandle> handle = ProcessHandle::Open(static_cast<std::uint32_t>(peer.pid));
  if (!handle) return GenuineVerdict::kGone;
  const std::optional<std::uint64_t> otherEnd = UnixPeerInode(peer.socketInode);
  if (!otherEnd) return GenuineVerdict::kGone;
  return process::CheckGenuineClient(*handle, peer.uid, *otherEnd);
}

GenuineVerdict VerifyListenerServer(std::uint32_t uid) {
  GenuineVerdict verdict = GenuineVerdict::kNotStartedBySuite;
  std::shared_ptr<const ProcessHandle> server;
  if (const std::optional<process::ClientRecord> record = process::ReadClientRecord(uid)) {
    std::optional<ProcessHandle> handle = ProcessHandle::Open(record->pid);
    if (!handle) {
      verdict = GenuineVerdict::kGone;
    } else {
      verdict = process::CheckGenuineClient(*handle, uid, record->listenerInode);
      if (verdict == GenuineVerdict::kGenuine) server = std::make_shared<const ProcessHandle>(std::move(*handle));
    }
  }
  TrustedServers& servers = Servers();
  std::lock_guard guard(servers.lock);
  if (server) {
    servers.byUser[uid] = std::move(server);
  } else {
    servers.byUser.erase(uid);
  }
  return verdict;
}

void ForgetListenerServer(std::uint32_t uid) {
  TrustedServers& servers = Servers();
  std::lock_guard guard(servers.lock);
  servers.byUser.erase(uid);
}

bool IsTrustedListenerServer(std::uint32_t uid, std::int32_t pid) {
  std::shared_ptr<const ProcessHandle> server;
  {
    TrustedServers& servers = Servers();
    std::lock_guard guard(servers.lock);
    const auto it = servers.byUser.find(uid);
    if (it == servers.byUser.end()) return false;
    server = it->second;
  }
  return pid > 0 && server->pid() == static_cast<std::uint32_t>(pid) && server->IsAlive();
}

bool IsOwnUsersProgramPeer(const PeerCredentials& peer, const std::filesystem::path& program) {
  if (!peer.valid || peer.pid <= 0 || peer.uid != ::geteuid() || program.empty()) return false;
  const std::optional<process::ProcessHandle> handle = process::ProcessHandle::Open(static_cast<std::uint32_t>(peer.pid));
  if (!handle) return false;
  const std::optional<process::ProcessIdentity> identity = handle->ReadIdentity();
  if (!identity || identity->uid != peer.uid) return false;
  // The very file it runs, not the path its namespace shows: a copy, a
  // link elsewhere or a file bound over the installed path is another
  // program.
  if (process::CheckProgramFile(*handle, program) != process::ProgramFileVerdict::kSameFile) return false;
  std::string status;
  if (!process::ReadProcFile(static_cast<std::uint32_t>(peer.pid), "status", &status)) return false;
  const std::optional<std::uint32_t> tracer = process::ParseStatusTracer(status);
  return tracer && *tracer == 0 && handle->IsAlive();
}

}  // namespace platform::pipe
