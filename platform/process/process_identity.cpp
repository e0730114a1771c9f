#include "platform/process/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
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

// The kernel's answer to PIDFD_GET_INFO (Linux 6.13 and later) in its first
// published size, which every later kernel still takes; the C library's
// headers may predate it.
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupId = 0;
  std::uint32_t pid = 0;
  std::uint32_t tgid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t rgid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint32_t suid = 0;
  std::uint32_t sgid = 0;
  std::uint32_t fsuid = 0;
  std::uint32_t fsgid = 0;
  std::int32_t exitCode = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// Cleared at the first kernel that does not know the request: every
// handle then reads the status text.
std::atomic<bool> g_pidfdInfoWorks{true};

// The effective uid through `pidfd`: a value; nullopt with errno ESRCH once
// the process has been reaped, with another errno where the kernel cannot
// tell.
std::optional<std::uint32_t> EffectiveUidOf(int pidfd) {
  PidfdInfo info;
  info.mask = kPidfdInfoCreds;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) {
    if (errno != ESRCH) g_pidfdInfoWorks.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  if ((info.mask & kPidfdInfoCreds) == 0) {
    errno = ENOTSUP;
    return std::nullopt;
  }
  return info.euid;
}

// Whether the process of `pidfd` has ended (a zombie or reaped); true also
// when that cannot be told.
bool HasEnded(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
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

// Every loop's lookup of a busy program's connections meets the same
// handle: what it keeps is a snapshot swapped whole, so that a lookup takes
// no lock another one waits for and copies the identity outside of any.
struct ProcessHandle::LastRead {
  struct Read {
    Clock::time_point began{};
    Clock::time_point ended{};
    ProcessIdentity identity;
  };
  std::atomic<std::shared_ptr<const Read>> latest;
  // The latest moment at which a look at the pidfd, begun then, found the
  // process running: a kept read that ended before it needs no look of its
  // own. Only ever moved forward.
  std::atomic<Clock::rep> seenRunning{Clock::time_point::min().time_since_epoch().count()};

  void SawRunning(Clock::time_point at) {
    const Clock::rep ticks = at.time_since_epoch().count();
    Clock::rep known = seenRunning.load(std::memory_order_relaxed);
    while (known < ticks && !seenRunning.compare_exchange_weak(known, ticks, std::memory_order_relaxed)) {
    }
  }
  Clock::time_point LastSeenRunning() const {
    return Clock::time_point(Clock::duration(seenRunning.load(std::memory_order_relaxed)));
  }
};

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
  // Opened by number after the folder: it is the folder's process only if
  // that one still exists afterwards, which the status file's open through
  // the folder below proves (it fails once the process has been reaped).
  if (procRoot == "/proc" && g_pidfdInfoWorks.load(std::memory_order_relaxed)) {
    handle.m_pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  }
  // Through the folder's descriptor, not by path: the pid may have gone to
  // another process since the folder was opened.
  handle.m_status.Reset(::openat(handle.m_folder.Get(), "status", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!handle.m_status) return fail(errno);
  handle.m_fds.Reset(::openat(handle.m_folder.Get(), "fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!handle.m_fds) return fail(errno);
  handle.m_lastRead = std::make_shared<LastRead>();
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
  if (m_pidfd && g_pidfdInfoWorks.load(std::memory_order_relaxed)) {
    const std::optional<std::uint32_t> uid = EffectiveUidOf(m_pidfd.Get());
    if (!uid && errno == ESRCH) return std::nullopt;
    if (uid) {
      // A zombie, which the ids do not tell from a running process, has no
      // program link any more; without one, the status text decides.
      std::string executable = ExecutableLink(m_folder.Get(), "exe");
      if (!executable.empty()) {
        ProcessIdentity identity;
        identity.pid = m_pid;
        identity.executable = std::move(executable);
        identity.uid = *uid;
        return identity;
      }
    }
  }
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

std::optional<ProcessIdentity> ProcessHandle::ReadIdentitySince(Clock::time_point since,
                                                                Clock::time_point seenRunning) const {
  if (since != Clock::time_point{} && m_pidfd) {
    const std::shared_ptr<const LastRead::Read> kept = m_lastRead->latest.load(std::memory_order_acquire);
    // Read since: the process must have run after that read, as a read now
    // would require. The caller's look at its descriptors tells so when it
    // began after the read ended; so does an earlier look at its pidfd, by
    // any caller, that began after the read ended; else a look at its pidfd
    // now does (readable once it has ended, a zombie too).
    if (kept && kept->began >= since) {
      if (seenRunning != Clock::time_point{} && seenRunning >= kept->ended) return kept->identity;
      if (m_lastRead->LastSeenRunning() >= kept->ended) return kept->identity;
      const Clock::time_point looked = Clock::now();
      if (HasEnded(m_pidfd.Get())) return std::nullopt;
      m_lastRead->SawRunning(looked);
      return kept->identity;
    }
  }
  const Clock::time_point began = Clock::now();
  std::optional<ProcessIdentity> identity = ReadIdentity();
  if (identity) {
    auto read = std::make_shared<const LastRead::Read>(LastRead::Read{began, Clock::now(), *identity});
    std::shared_ptr<const LastRead::Read> latest = m_lastRead->latest.load(std::memory_order_relaxed);
    // The latest read to begin is kept, whichever ends first.
    while ((!latest || began > latest->began) &&
           !m_lastRead->latest.compare_exchange_weak(latest, read, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
    }
  }
  return identity;
}

}  // namespace platform::process
