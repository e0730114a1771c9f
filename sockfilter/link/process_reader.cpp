#include "sockfilter/link/process_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/folders/known_folders.h"

namespace sockfilter {
namespace {

bool RootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

}  // namespace

bool IsRootOwnedProgram(const std::string& path) {
  struct stat file {};
  struct stat folder {};
  if (path.empty() || stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !RootsAlone(file)) return false;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return stat(parent.empty() ? "/" : parent.c_str(), &folder) == 0 && RootsAlone(folder);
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
    facts.path = "?";
  }
  const std::size_t slash = facts.path.rfind('/');
  facts.fileName = slash == std::string::npos ? facts.path : facts.path.substr(slash + 1);
  facts.rootOwnedProgram = IsRootOwnedProgram(facts.path);
  return facts;
}

}  // namespace sockfilter
