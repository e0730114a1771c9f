#include "platform/nrvkvga/engine/enforcer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/nrvkvga/kvg_control.h"
#include "platform/process/process_credentials.h"
#include "platform/registry/winreg.h"

namespace platform::kvg {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kChange = NrvKvg::kOpWrite | NrvKvg::kOpDelete;

DWORD ReadSetting(const wchar_t* name, DWORD fallback) {
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKvgSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  return value;
}

std::string ReadLink(const std::string& link) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Sets or clears FS_IMMUTABLE_FL; false when the file system refuses.
bool SetImmutableFlag(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = false;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

EnforcementOptions EnforcementOptions::FromRegistry() {
  EnforcementOptions options;
  options.fanotify = ::geteuid() == 0 && ReadSetting(L"Fanotify", 1) != 0;
  options.immutable = ReadSetting(L"Immutable", 0) != 0;
  return options;
}

Enforcer::Enforcer(PathMap paths, EnforcementOptions options, Liveness liveness)
    : m_paths(std::move(paths)), m_options(std::move(options)), m_liveness(std::move(liveness)) {}

Enforcer::~Enforcer() {
  Update(std::make_shared<const std::vector<Policy>>());
  if (m_answerer.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof(one));
    m_answerer.join();
  }
  // Closing the group lets every open still waiting for an answer through.
  if (m_fanotifyFd >= 0) ::close(m_fanotifyFd);
  if (m_stopFd >= 0) ::close(m_stopFd);
}

std::shared_ptr<const std::vector<Policy>> Enforcer::Current() {
  std::lock_guard<std::mutex> guard(m_policiesLock);
  return m_policies;
}

void Enforcer::Update(std::shared_ptr<const std::vector<Policy>> policies) {
  std::lock_guard<std::mutex> guard(m_updateLock);
  {
    std::lock_guard<std::mutex> set(m_policiesLock);
    m_policies = policies;
  }
  const std::vector<Entry> entries = ListEntries();
  LockModes(entries, *policies);
  SetImmutable(entries, *policies);
  ProtectSelf(*policies);
  bool any = false;
  for (const Entry& entry : entries) {
    if (IsGuarded(*policies, entry.type, entry.name, kChange, m_liveness)) {
      any = true;
      break;
    }
  }
  WatchOpens(entries, any);
}

std::vector<Enforcer::Entry> Enforcer::ListEntries() const {
  std::vector<Entry> entries;
  auto add = [&](const fs::path& path, bool directory) {
    Entry entry;
    entry.path = path;
    entry.directory = directory;
    if (auto registry = m_paths.RegistryName(path)) {
      entry.type = registry->type;
      entry.name = registry->name;
      if (entry.type == NrvKvg::kObjectRegistryValue) entry.keyName = entry.name.substr(0, entry.name.rfind(L'\\'));
    } else {
      entry.type = NrvKvg::kObjectFile;
      entry.name = m_paths.FileName(path);
    }
    entries.push_back(std::move(entry));
  };
  std::vector<fs::path> roots = m_paths.FileFolders();
  roots.push_back(m_paths.machineRegistry());
  for (const fs::path& root : roots) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(root, error))) continue;
    add(root, true);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      const fs::file_status status = it->symlink_status(error);
      if (error) break;
      if (fs::is_symlink(status)) continue;
      add(it->path(), fs::is_directory(status));
    }
  }
  return entries;
}

void Enforcer::LockModes(const std::vector<Entry>& entries, const std::vector<Policy>& policies) {
  std::set<fs::path> listed;
  for (const Entry& entry : entries) listed.insert(entry.path);
  std::set<fs::path> guarded;
  for (const Entry& entry : entries) {
    if (!IsGuarded(policies, entry.type, entry.name, kChange, m_liveness)) continue;
    guarded.insert(entry.path);
    // Removing or replacing an entry is a change of its folder.
    if (IsGuarded(policies, entry.type, entry.name, NrvKvg::kOpDelete, m_liveness) &&
        listed.count(entry.path.parent_path()) != 0) {
      guarded.insert(entry.path.parent_path());
    }
  }
  for (const fs::path& path : guarded) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const std::uint32_t mode = st.st_mode & 07777;
    const std::uint32_t locked = mode & ~std::uint32_t{022};
    if (st.st_uid == 0 && st.st_gid == 0 && mode == locked) continue;
    if (m_changed.count(path) == 0) m_changed[path] = {st.st_uid, st.st_gid, mode, locked};
    ::fchownat(AT_FDCWD, path.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW);
    ::chmod(path.c_str(), locked);
  }
  for (auto it = m_changed.begin(); it != m_changed.end();) {
    if (guarded.count(it->first) != 0) {
      ++it;
      continue;
    }
    struct stat st {};
    // Put back only what is still as it was left: someone may have changed it since.
    if (::lstat(it->first.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & 07777) == it->second.lockedMode) {
      ::fchownat(AT_FDCWD, it->first.c_str(), it->second.uid, it->second.gid, AT_SYMLINK_NOFOLLOW);
      ::chmod(it->first.c_str(), it->second.mode);
    }
    it = m_changed.erase(it);
  }
}

void Enforcer::SetImmutable(const std::vector<Entry>& entries, const std::vector<Policy>& policies) {
  std::set<fs::path> wanted;
  if (m_options.immutable) {
    for (const Entry& entry : entries) {
      if (entry.directory || !IsGuarded(policies, entry.type, entry.name, kChange, m_liveness)) continue;
      const bool excepted =
          IsExcepted(policies, entry.type, entry.name, m_liveness) ||
          (!entry.keyName.empty() && IsExcepted(policies, NrvKvg::kObjectRegistryKey, entry.keyName, m_liveness));
      if (!excepted) wanted.insert(entry.path);
    }
  }
  for (auto it = m_immutable.begin(); it != m_immutable.end();) {
    if (wanted.count(*it) != 0) {
      ++it;
      continue;
    }
    SetImmutableFlag(*it, false);
    it = m_immutable.erase(it);
  }
  for (const fs::path& path : wanted) {
    if (m_immutable.count(path) == 0 && SetImmutableFlag(path, true)) m_immutable.insert(path);
  }
}

void Enforcer::ProtectSelf(const std::vector<Policy>& policies) {
  const fs::path own = m_options.ownProgram.empty() ? fs::path(ReadLink("/proc/self/exe")) : m_options.ownProgram;
  const bool protect = !own.empty() && IsProtectedProcess(policies, m_paths.ProgramName(own), m_liveness);
  if (protect && !m_undumpable) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    m_undumpable = true;
  } else if (!protect && m_undumpable) {
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    m_undumpable = false;
  }
}

void Enforcer::WatchOpens(const std::vector<Entry>& entries, bool any) {
  if (!m_options.fanotify) return;
  if (m_fanotifyFd < 0) {
    if (!any) return;
    m_fanotifyFd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (m_fanotifyFd < 0) return;
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_answerer = std::thread([this] { AnswerOpens(); });
  }
  if (!any) {
    ::fanotify_mark(m_fanotifyFd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    return;
  }
  // Marks are only ever added while anything is guarded, so that no open
  // slips through between a removal and the next mark; a mark goes with its
  // folder.
  // Opens of the files in these folders are asked about; the program folder
  // is left to ownership and modes, so that starting its programs never
  // waits for an answer.
  for (const Entry& entry : entries) {
    if (!entry.directory) continue;
    const bool inData = entry.type == NrvKvg::kObjectFile && entry.name.starts_with(L"C:\\ProgramData\\Brackwater");
    const bool inRegistry = entry.type != NrvKvg::kObjectFile;
    if (!inData && !inRegistry) continue;
    ::fanotify_mark(m_fanotifyFd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, entry.path.c_str());
  }
}

bool Enforcer::DeniesOpen(DWORD pid, const fs::path& file) {
  if (pid == static_cast<DWORD>(::getpid())) return false;
  const auto policies = Current();
  if (!policies) return false;
  Actor actor;
  actor.pid = pid;
  actor.tid = pid;
  const std::string program = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  const auto credentials = platform::process::ReadProcessCredentials(pid);
  // A process that cannot be told is treated as nobody in particular.
  actor.uid = credentials ? credentials->uid : 0xFFFFFFFFu;
  // A user's process goes by its program only when it is that user's
  // genuine client: a user may run the suite's programs too, preloaded or
  // traced, and would borrow their exceptions otherwise. Root's processes
  // are root's.
  const bool named = actor.uid == 0 || m_clients.Judge(pid, actor.uid);
  actor.program = program.empty() || !named ? std::wstring() : m_paths.ProgramName(program);
  Access access;
  access.operation = NrvKvg::kOpWrite;
  if (auto registry = m_paths.RegistryName(file)) {
    access.type = registry->type;
    access.object = registry->name;
  } else {
    access.type = NrvKvg::kObjectFile;
    access.object = m_paths.FileName(file);
  }
  return Denies(*policies, actor, access, m_liveness);
}

void Enforcer::AnswerOpens() {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{m_fanotifyFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const ssize_t n = ::read(m_fanotifyFd, buffer, sizeof(buffer));
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) return;
      if (event->fd < 0) continue;
      if ((event->mask & FAN_OPEN_PERM) != 0) {
        const fs::path file = ReadLink("/proc/self/fd/" + std::to_string(event->fd));
        const bool deny = DeniesOpen(static_cast<DWORD>(event->pid), file);
        fanotify_response response{};
        response.fd = event->fd;
        response.response = deny ? FAN_DENY : FAN_ALLOW;
        [[maybe_unused]] ssize_t w = ::write(m_fanotifyFd, &response, sizeof(response));
      }
      ::close(event->fd);
    }
  }
}

}  // namespace platform::kvg
