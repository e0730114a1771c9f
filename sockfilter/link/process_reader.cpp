#include "sockfilter/link/process_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/filestore/group_folder.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/process/code_files.h"
#include "platform/process/proc_text.h"

namespace sockfilter {
namespace {

bool RootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

bool HoldsGroup(std::uint32_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> SuiteGroupId() {
  return platform::filestore::GroupIdByName(platform::folders::kSuiteGroup);
}

bool IsRootOwnedProgram(const std::string& path) {
  struct stat file {};
  struct stat folder {};
  if (path.empty() || stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !RootsAlone(file)) return false;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return stat(parent.empty() ? "/" : parent.c_str(), &folder) == 0 && RootsAlone(folder);
}

bool IsGenuineSelf() {
  const std::optional<std::uint32_t> suite = SuiteGroupId();
  if (!suite || !HoldsGroup(*suite)) return false;
  platform::UniqueFd self(open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self) return false;
  std::string status;
  if (!platform::process::ReadProcFile(self.Get(), "status", 64 * 1024, &status)) return false;
  const std::optional<std::uint32_t> tracer = platform::process::ParseStatusTracer(status);
  if (!tracer || *tracer != 0) return false;
  return platform::process::JudgeCodeFiles(self.Get()) == platform::process::CodeFilesFinding::kRootOnly;
}

ProcessFacts ReadProcessFacts() {
  ProcessFacts facts;
  facts.uid = static_cast<std::uint32_t>(geteuid());
  facts.userName = platform::folders::UserName(facts.uid);
  facts.userKnown = !facts.userName.empty();
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    facts.path.assign(path, static_cast<std::size_t>(length));
    const std::string deleted = " (deleted)";
    if (facts.path.ends_with(deleted)) facts.path.resize(facts.path.size() - deleted.size());
  } else {
    // A program whose file cannot be named is not known: a question about
    // "?" would decide nothing about it.
    facts.path = "?";
    facts.userKnown = false;
  }
  const std::size_t slash = facts.path.rfind('/');
  facts.fileName = slash == std::string::npos ? facts.path : facts.path.substr(slash + 1);
  facts.rootOwnedProgram = IsRootOwnedProgram(facts.path);
  return facts;
}

}  // namespace sockfilter
