#include "platform/process/genuine_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/unique_fd.h"
#include "platform/process/client_record.h"
#include "platform/process/code_files.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"

namespace platform::process {
namespace {

std::string ExecutableLink(int folder) {
  char buffer[4096];
  const ssize_t n = ::readlinkat(folder, "exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string_view link(buffer, static_cast<std::size_t>(n));
  // A program replaced while it runs is named by its path and this mark;
  // what runs is judged by the file it still maps.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() > kDeleted.size() && link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link);
}

bool SameProgram(const std::string& running, const std::filesystem::path& program) {
  if (running.empty()) return false;
  if (running == program.native()) return true;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(program, error);
  return !error && running == resolved.native();
}

}  // namespace

const char* GenuineVerdictName(GenuineVerdict verdict) {
  switch (verdict) {
    case GenuineVerdict::kGenuine: return "genuine";
    case GenuineVerdict::kGone: return "gone or unreadable";
    case GenuineVerdict::kNotStartedBySuite: return "not the process the suite started";
    case GenuineVerdict::kWrongUser: return "runs as another user";
    case GenuineVerdict::kWrongProgram: return "runs another program";
    case GenuineVerdict::kUntrustedProgram: return "its program may be changed by others than root";
    case GenuineVerdict::kTraced: return "traced";
    case GenuineVerdict::kDumpable: return "dumpable";
    case GenuineVerdict::kForeignCode: return "runs code from a file that is not root's alone";
    case GenuineVerdict::kSocketShared: return "its socket is held by another process";
  }
  return "?";
}

bool RunsOnlyRootCode(const ProcessHandle& process) {
  // A range unmapped between the read of maps and the look at its file
  // fails the look: read once more before giving up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (JudgeCodeFiles(process.Folder())) {
      case CodeFilesFinding::kRootOnly: return true;
      case CodeFilesFinding::kForeign: return false;
      case CodeFilesFinding::kUnreadable: break;
    }
  }
  return false;
}

std::vector<std::uint32_t> ProcessesHoldingSocket(std::uint64_t inode) {
  std::vector<std::uint32_t> holders;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::filesystem::path root = ProcRoot();
  DIR* processes = ::opendir(root.c_str());
  if (processes == nullptr) return holders;
  while (const dirent* entry = ::readdir(processes)) {
    const std::optional<std::uint32_t> pid = ParseDecimal(entry->d_name);
    if (!pid || *pid == 0) continue;
    const std::string fdFolder = (root / entry->d_name / "fd").native();
    UniqueFd fds(::open(fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) continue;
    DIR* descriptors = ::fdopendir(fds.Get());
    if (descriptors == nullptr) continue;
    (void)fds.Release();  // closedir closes it
    char link[64];
    while (const dirent* fd = ::readdir(descriptors)) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(descriptors), fd->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == wanted) {
        holders.push_back(*pid);
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  std::sort(holders.begin(), holders.end());
  return holders;
}

GenuineVerdict CheckGenuineProcess(const ProcessHandle& process, const GenuineRequirements& requirements) {
  const std::optional<std::uint64_t> started = process.StartTime();
  if (!started) return GenuineVerdict::kGone;
  if (requirements.startTime && *requirements.startTime != *started) return GenuineVerdict::kNotStartedBySuite;

  std::string status;
  if (!ReadProcFile(process.Folder(), "status", 64 * 1024, &status)) return GenuineVerdict::kGone;
  const std::optional<StatusIds> ids = ParseStatusIds(status);
  const std::optional<std::uint32_t> tracer = ParseStatusTracer(status);
  if (!ids || !tracer) return GenuineVerdict::kGone;
  const std::uint32_t uid = requirements.uid;
  if (ids->realUid != uid || ids->effectiveUid != uid || ids->savedUid != uid || ids->fileSystemUid != uid) {
    return GenuineVerdict::kWrongUser;
  }
  if (*tracer != 0) return GenuineVerdict::kTraced;
  // The kernel gives the files of a non-dumpable process to root; a lookup
  // of one by name takes the process's state of now.
  if (uid != 0) {
    struct stat st {};
    if (::fstatat(process.Folder(), "status", &st, 0) != 0) return GenuineVerdict::kGone;
    if (st.st_uid != 0) return GenuineVerdict::kDumpable;
  }

  const std::string running = ExecutableLink(process.Folder());
  if (running.empty()) return GenuineVerdict::kGone;
  if (!requirements.program.empty() && !SameProgram(running, requirements.program)) {
    return GenuineVerdict::kWrongProgram;
  }
  struct stat image {};
  if (::fstatat(process.Folder(), "exe", &image, 0) != 0) return GenuineVerdict::kGone;
  if (!S_ISREG(image.st_mode) || !OnlyRootMayChange(image)) return GenuineVerdict::kUntrustedProgram;

  if (!RunsOnlyRootCode(process)) {
    return process.StartTime() ? GenuineVerdict::kForeignCode : GenuineVerdict::kGone;
  }
  if (requirements.socketInode != 0) {
    const std::vector<std::uint32_t> holders = ProcessesHoldingSocket(requirements.socketInode);
    if (holders.size() != 1 || holders.front() != process.pid()) return GenuineVerdict::kSocketShared;
  }
  // Still the same process after all the reading.
  const std::optional<std::uint64_t> after = process.StartTime();
  if (!after || *after != *started) return GenuineVerdict::kGone;
  return GenuineVerdict::kGenuine;
}

}  // namespace platform::process

namespace platform::process {

GenuineVerdict CheckGenuineClient(const ProcessHandle& process, std::uint32_t uid, std::uint64_t socketInode) {
  const std::optional<ClientRecord> record = ReadClientRecord(uid);
  if (!record || record->pid != process.pid()) return GenuineVerdict::kNotStartedBySuite;
  GenuineRequirements requirements;
  requirements.uid = uid;
  requirements.program = record->program;
  requirements.startTime = record->startTime;
  requirements.socketInode = socketInode;
  return CheckGenuineProcess(process, requirements);
}

}  // namespace platform::process
