#include "platform/netfilter/testing/nft_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

namespace platform::netfilter {
namespace {

std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != dirfd(dir)) fds.insert(static_cast<int>(fd));
  }
  closedir(dir);
  return fds;
}

// libnftables opens its netlink socket without close-on-exec and does not
// hand it out; find it among the descriptors that appeared during the
// library's setup.
void MarkNewNetlinkSocketsCloseOnExec(const std::set<int>& before) {
  for (int fd : OpenFds()) {
    if (before.count(fd) != 0) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::unique_ptr<NftSession> NftSession::Open(std::string* error) {
  // Descriptors opened by other threads meanwhile are checked too; marking
  // one of their netlink sockets close-on-exec is harmless.
  const std::set<int> before = OpenFds();
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) {
    if (error != nullptr) *error = "libnftables could not open a netlink socket";
    return nullptr;
  }
  MarkNewNetlinkSocketsCloseOnExec(before);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return std::unique_ptr<NftSession>(new NftSession(ctx));
}

NftSession::~NftSession() { nft_ctx_free(m_ctx); }

NftResult NftSession::Run(std::string_view script) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string text(script);
  NftResult result;
  result.ok = nft_run_cmd_from_buffer(m_ctx, text.c_str()) == 0;
  if (const char* out = nft_ctx_get_output_buffer(m_ctx)) result.output = out;
  if (const char* err = nft_ctx_get_error_buffer(m_ctx)) result.error = err;
  while (!result.error.empty() && (result.error.back() == '\n' || result.error.back() == ' ')) {
    result.error.pop_back();
  }
  if (!result.ok && result.error.empty()) result.error = "nft failed";
  return result;
}

bool NftSession::HasTable(const std::string& name) {
  const NftResult listed = Run("list tables inet\n");
  if (!listed.ok) return false;
  const std::string wanted = "table inet " + name;
  std::size_t pos = 0;
  while ((pos = listed.output.find(wanted, pos)) != std::string::npos) {
    const std::size_t end = pos + wanted.size();
    const bool line_start = pos == 0 || listed.output[pos - 1] == '\n';
    const bool line_end = end == listed.output.size() || listed.output[end] == '\n';
    if (line_start && line_end) return true;
    pos = end;
  }
  return false;
}

}  // namespace platform::netfilter
