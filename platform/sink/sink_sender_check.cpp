#include "platform/sink/sink_sender_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "platform/base/unique_fd.h"

namespace platform::sink {
namespace {

// The text of the file `name` in the held /proc folder.
bool ReadProcText(int procFd, const char* name, std::string& out) {
  UniqueFd file(openat(procFd, name, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char buffer[4096];
  out.clear();
  for (;;) {
    const ssize_t got = read(file.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > 64 * 1024) return false;
  }
}

// Whether the "Uid:" line of a status text gives `uid` four times.
bool AllUidsAre(const std::string& status, std::uint32_t uid) {
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream line(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  int seen = 0;
  unsigned long value = 0;
  while (line >> value) {
    if (value != uid) return false;
    ++seen;
  }
  return seen == 4;
}

}  // namespace

const char* SenderVerdictName(SenderVerdict verdict) {
  switch (verdict) {
    case SenderVerdict::kAccepted: return "accepted";
    case SenderVerdict::kNoCredentials: return "no credentials";
    case SenderVerdict::kOtherUser: return "another user";
    case SenderVerdict::kNotClient: return "not the client";
    case SenderVerdict::kGone: return "gone";
  }
  return "?";
}

SenderVerdict JudgeSender(bool credentialsKnown, std::uint32_t pid, std::uint32_t uid, std::uint32_t ownUid,
                          const std::filesystem::path& clientProgram) {
  if (!credentialsKnown || pid == 0) return SenderVerdict::kNoCredentials;
  if (uid == 0) return SenderVerdict::kAccepted;
  if (uid != ownUid) return SenderVerdict::kOtherUser;
  if (clientProgram.empty()) return SenderVerdict::kNotClient;
  // Every fact from one held /proc folder: a later process with the same
  // pid is never read in the sender's place.
  const std::string folder = "/proc/" + std::to_string(pid);
  UniqueFd proc(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return SenderVerdict::kGone;
  std::string status;
  if (!ReadProcText(proc.Get(), "status", status)) return SenderVerdict::kGone;
  if (!AllUidsAre(status, uid)) return SenderVerdict::kOtherUser;
  char target[4096];
  const ssize_t length = readlinkat(proc.Get(), "exe", target, sizeof target - 1);
  if (length < 0) {
    if (errno != EACCES && errno != EPERM) return SenderVerdict::kGone;
    // Not dumpable: its /proc files are root's.
    struct stat info {};
    if (fstatat(proc.Get(), "exe", &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != 0) {
      return SenderVerdict::kNotClient;
    }
    return SenderVerdict::kAccepted;
  }
  std::error_code error;
  const std::filesystem::path expected = std::filesystem::weakly_canonical(clientProgram, error);
  const std::filesystem::path running(std::string(target, static_cast<std::size_t>(length)));
  return !error && running == expected ? SenderVerdict::kAccepted : SenderVerdict::kNotClient;
}

}  // namespace platform::sink
