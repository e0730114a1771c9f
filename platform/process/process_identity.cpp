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

std::string ExecutableLink(int folder, const char* path) {
  char buffer[4096];
  const ssize_t n = ::readlinkat(folder, path, buffer, sizeof buffer);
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
  identity.executable = ExecutableLink(AT_FDCWD, (folder + "exe").c_str());
  if (ReadSmallProcFile(folder + "status", &text)) {
    if (const auto ids = ParseStatusIds(text)) identity.uid = ids->effectiveUid;
  }
  return identity;
}

std::optional<ProcessHandle> ProcessHandle::Open(std::uint32_t pid, int* error) {
  return Open(ProcRoot(), pid, error);
}

std::optional<ProcessHandle> ProcessHandle::Open(const std::filesystem::path& procRoot, std::uint32_t pid,
                                                 int* error) {
  const auto fail = [error](int code) -> std::optional<ProcessHandle> {
    if (error != nullptr) *error = code;
    return std::nullopt;
  };
  if (pid == 0) return fail(ENOENT);
  ProcessHandle handle;
  handle.m_pid = pid;
  const std::string folder = (procRoot / std::to_string(pid)).native();
  handle.m_folder.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!handle.m_folder) return fail(errno);
  // Through the folder's descriptor, not by path: the pid may have gone to
  // another process since the folder was opened.
  handle.m_status.Reset(::openat(handle.m_folder.Get(), "status", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!handle.m_status) return fail(errno);
  handle.m_fds.Reset(::openat(handle.m_folder.Get(), "fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!handle.m_fds) return fail(errno);
  return handle;
}

bool ProcessHandle::IsAlive() const {
  char buffer[512];
  ssize_t n;
  do {
    n = ::pread(m_status.Get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const auto state = ParseStatusState(std::string_view(buffer, static_cast<std::size_t>(n)));
  return state && *state != 'Z' && *state != 'X' && *state != 'x';
}

std::optional<std::uint64_t> ProcessHandle::StartTime() const {
  UniqueFd stat(::openat(m_folder.Get(), "stat", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!stat) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(stat.Get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return ParseStatStartTime(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<ProcessIdentity> ProcessHandle::ReadIdentity() const {
  // The kernel makes the status text anew for a read from its start, and
  // fails it once the process has ended.
  char buffer[4096];
  ssize_t n;
  do {
    n = ::pread(m_status.Get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // The ids and the state stand in the first lines; a longer text (a long
  // "Groups:" line) is cut after them.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto state = ParseStatusState(text);
  if (state && (*state == 'Z' || *state == 'X' || *state == 'x')) return std::nullopt;
  ProcessIdentity identity;
  identity.pid = m_pid;
  // The process may run another program since it was opened (exec), under
  // the same pid and folder: the link is read every time.
  identity.executable = ExecutableLink(m_folder.Get(), "exe");
  if (const auto ids = ParseStatusIds(text)) identity.uid = ids->effectiveUid;
  return identity;
}

}  // namespace platform::process
