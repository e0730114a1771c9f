#include "platform/process/process_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"

namespace platform::process {
namespace {

// These files are made whole at the first read, so a read that does not
// fill the buffer has taken everything: one open, one read and one close
// for the usual few hundred bytes.
bool ReadSmallProcFile(const std::string& path, std::string* content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  content->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content->append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer || content->size() > (1u << 20)) return true;
  }
}

std::string ExecutableLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string_view link(buffer, static_cast<std::size_t>(n));
  // As ExecutablePath: a replaced image is still named by its path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.size() > kDeleted.size() && link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link);
}

}  // namespace

std::optional<ProcessIdentity> ReadProcessIdentity(std::uint32_t pid) { return ReadProcessIdentity(ProcRoot(), pid); }

std::optional<ProcessIdentity> ReadProcessIdentity(const std::filesystem::path& procRoot, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string folder = (procRoot / std::to_string(pid)).native() + "/";
  std::string text;
  if (!ReadSmallProcFile(folder + "stat", &text)) return std::nullopt;
  const auto fields = ParseStatFields(text);
  if (!fields || fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') return std::nullopt;
  ProcessIdentity identity;
  identity.pid = pid;
  identity.executable = ExecutableLink(folder + "exe");
  if (ReadSmallProcFile(folder + "status", &text)) {
    if (const auto ids = ParseStatusIds(text)) identity.uid = ids->effectiveUid;
  }
  return identity;
}

}  // namespace platform::process
