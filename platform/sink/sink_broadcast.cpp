#include "platform/sink/sink_broadcast.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/folder_listing.h"
#include "platform/sink/sink_message.h"

namespace platform::sink {
namespace {

// The sender's socket: bound to an address of its own (the kernel picks
// one), so that sinks can answer, and told who answers.
UniqueFd MakeSenderSocket() {
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int on = 1;
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd.Get(), reinterpret_cast<const sockaddr*>(&own), sizeof(sa_family_t)) != 0) {
    fd.Reset();
  }
  return fd;
}

// The names of the sockets in the folder that belong to `uid`.
std::vector<std::string> SinkNames(int folderFd, std::uint32_t uid) {
  std::vector<std::string> names;
  platform::FolderListing listing(folderFd);
  if (!listing) return names;
  while (const dirent* entry = listing.Next()) {
    if (!IsSinkName(entry->d_name)) continue;
    struct stat info {};
    if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISSOCK(info.st_mode) && info.st_uid == uid) names.emplace_back(entry->d_name);
  }
  return names;
}

bool ReadAnswer(int fd, std::uint32_t uid, SinkAnswer& out) {
  char text[2048];
  iovec vector{text, sizeof text};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) return false;
  bool trusted = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
        header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      trusted = credentials.uid == uid || credentials.uid == 0;
      out.pid = static_cast<std::uint32_t>(credentials.pid);
    }
  }
  out.text = trusted ? std::string(text, static_cast<std::size_t>(got)) : std::string();
  return true;
}

}  // namespace

BroadcastOutcome BroadcastToSinks(std::uint32_t uid, std::uint32_t message, std::chrono::milliseconds answerWait) {
  BroadcastOutcome outcome;
  UniqueFd folder;
  outcome.folder = OpenSinkFolder(uid, false, folder);
  if (outcome.folder != SinkFolderResult::kOk) return outcome;
  UniqueFd sender = MakeSenderSocket();
  if (!sender) {
    outcome.folder = SinkFolderResult::kFailed;
    return outcome;
  }
  const auto bytes = EncodeBroadcast(message);
  for (const std::string& name : SinkNames(folder.Get(), uid)) {
    const std::string path = PathInFolder(folder.Get(), name);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (path.size() >= sizeof to.sun_path) continue;
    std::memcpy(to.sun_path, path.data(), path.size());
    const ssize_t sent = sendto(sender.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(bytes.size())) {
      ++outcome.reached;
    } else if (sent < 0 && errno == ECONNREFUSED) {
      // Nobody holds the socket: its program has ended.
      unlinkat(folder.Get(), name.c_str(), 0);
      ++outcome.stale;
    } else {
      ++outcome.missed;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + answerWait;
  int heard = 0;
  while (heard < outcome.reached) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{sender.Get(), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    SinkAnswer answer;
    if (!ReadAnswer(sender.Get(), uid, answer)) continue;
    ++heard;
    if (!answer.text.empty()) outcome.answers.push_back(std::move(answer));
  }
  return outcome;
}

}  // namespace platform::sink
