#include "platform/process/own_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/process/code_files.h"
#include "platform/process/proc_text.h"

namespace platform::process {

bool OwnProcessHoldsGroup(std::uint32_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

std::optional<std::string> OwnProgramPath() {
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(length));
  const std::string deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

bool OwnProcessUntracedOnRootCode() {
  UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return false;
  std::string status;
  if (!ReadProcFile(self.Get(), "status", 64 * 1024, &status)) return false;
  const std::optional<std::uint32_t> tracer = ParseStatusTracer(status);
  if (!tracer || *tracer != 0) return false;
  return JudgeCodeFiles(self.Get()) == CodeFilesFinding::kRootOnly;
}

bool IsRootOwnedProgram(const std::string& path) {
  struct stat file {};
  struct stat folder {};
  if (path.empty() || ::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !OnlyRootMayChange(file)) {
    return false;
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return ::stat(parent.empty() ? "/" : parent.c_str(), &folder) == 0 && OnlyRootMayChange(folder);
}

}  // namespace platform::process
