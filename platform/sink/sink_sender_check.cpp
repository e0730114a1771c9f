#include "platform/sink/sink_sender_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/process/client_record.h"
#include "platform/process/proc_text.h"
#include "platform/process/program_file.h"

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

// A sender whose program cannot be seen: where root keeps a record of the
// client it started for the user, only that very process (its pid and
// start time) is the client; without one (no core starts the user's
// client), a non-dumpable process of the user is taken for it.
SenderVerdict JudgeHiddenSender(int procFd, std::uint32_t pid, std::uint32_t uid) {
  const std::optional<process::ClientRecord> record = process::ReadClientRecord(uid);
  if (!record) return SenderVerdict::kAccepted;
  if (record->pid != pid) return SenderVerdict::kNotClient;
  std::string stat;
  if (!ReadProcText(procFd, "stat", stat)) return SenderVerdict::kGone;
  const std::optional<std::uint64_t> started = process::ParseStatStartTime(stat);
  if (!started) return SenderVerdict::kGone;
  return *started == record->startTime ? SenderVerdict::kAccepted : SenderVerdict::kNotClient;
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
  struct stat link {};
  if (fstatat(proc.Get(), "exe", &link, AT_SYMLINK_NOFOLLOW) != 0) return SenderVerdict::kGone;
  // Not dumpable: its /proc files are root's, and its program cannot be
  // looked at from here.
  if (link.st_uid == 0) return JudgeHiddenSender(proc.Get(), pid, uid);
  switch (process::CheckProgramFile(proc.Get(), clientProgram)) {
    case process::ProgramFileVerdict::kSameFile: return SenderVerdict::kAccepted;
    case process::ProgramFileVerdict::kOtherFile: return SenderVerdict::kNotClient;
    case process::ProgramFileVerdict::kUnreadable: break;
  }
  return SenderVerdict::kGone;
}

}  // namespace platform::sink
