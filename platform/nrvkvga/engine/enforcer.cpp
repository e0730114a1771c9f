#include "platform/nrvkvga/engine/enforcer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/folders/known_folders.h"
#include "platform/nrvkvga/engine/open_request.h"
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

// Sets or clears FS_IMMUTABLE_FL on an open file; false when the file system
// refuses.
bool SetImmutableFlag(int fd, bool on) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// Setuid and setgid bits give a file's owner to whoever runs it; a file
// made root's must never keep them, and they are not put back. On a folder
// they only choose the group of new entries, and stay.
constexpr std::uint32_t kSetIds = S_ISUID | S_ISGID;

std::uint32_t GivenBackMode(const TreeEntry& at) {
  const std::uint32_t mode = at.mode & 07777;
  return at.IsRegular() ? mode & ~kSetIds : mode;
}

std::uint32_t LockedMode(const TreeEntry& at) { return GivenBackMode(at) & ~std::uint32_t{022}; }

bool IsLocked(const TreeEntry& at) { return at.uid == 0 && at.gid == 0 && (at.mode & 07777) == LockedMode(at); }

// The places in the data folder that the members' own clients write by
// design besides their own folders: the shared logs (platform/folders
// log_folder.h), the program history and its lock (client/requests), and the
// update cache (client/server).
constexpr std::string_view kMembersShared[] = {"app-support", "programs.dat", "programs.dat.lock", "updates"};

bool IsUidText(const std::string& text, std::uint32_t uid) { return text == std::to_string(uid); }

std::string Errno() { return std::strerror(errno); }

}  // namespace

EnforcementOptions EnforcementOptions::FromRegistry() {
  EnforcementOptions options;
  options.fanotify = ::geteuid() == 0 && ReadSetting(L"Fanotify", 1) != 0;
  options.immutable = ReadSetting(L"Immutable", 0) != 0;
  return options;
}

Enforcer::Enforcer(PathMap paths, EnforcementOptions options, Liveness liveness)
    : m_paths(std::move(paths)),
      m_options(std::move(options)),
      m_liveness(std::move(liveness)),
      m_tops([this] {
        std::vector<fs::path> tops = m_paths.FileFolders();
        tops.push_back(m_paths.machineRegistry());
        return tops;
      }()) {}

Enforcer::~Enforcer() {
  Update(std::make_shared<const std::vector<Policy>>());
  if (m_answerer.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stopFd.Get(), &one, sizeof(one));
    m_answerer.join();
  }
  // Closing the group lets every open still waiting for an answer through.
  m_fanotifyFd.Reset();
  m_stopFd.Reset();
  m_inotifyFd.Reset();
}

void Enforcer::Log(const std::string& text) const {
  if (m_options.log) {
    m_options.log(text);
    return;
  }
  const std::string line = "nrvkvga: " + text + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void Enforcer::LogOnce(const fs::path& path, const std::string& why) {
  if (m_logged.insert(path.string() + '\n' + why).second) Log(why + ": " + path.string());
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

std::vector<Enforcer::Entry> Enforcer::ListEntries() {
  const fs::path data = m_paths.DataFolder();
  const fs::path programs = m_paths.ProgramFolder();
  std::vector<Entry> entries;
  // The member folders ("members/<uid>") owned by the member they are named
  // for, by name.
  std::set<std::string> memberFolders;
  std::vector<bool> skippedTree(m_tops.size(), false);
  for (TreeEntry& at : WalkTrees(m_tops)) {
    const fs::path& top = m_tops[at.tree];
    if (skippedTree[at.tree]) continue;
    if (at.steps.empty() && !programs.empty() && top == programs && at.uid != 0) {
      // Whoever set the program folder to a folder of theirs would have
      // root take it over.
      LogOnce(top, "program folder left alone: not root's");
      skippedTree[at.tree] = true;
      continue;
    }
    Entry entry;
    if (auto registry = m_paths.RegistryName(at.path)) {
      entry.type = registry->type;
      entry.name = registry->name;
      if (entry.type == NrvKvg::kObjectRegistryValue) entry.keyName = entry.name.substr(0, entry.name.rfind(L'\\'));
    } else {
      entry.type = NrvKvg::kObjectFile;
      entry.name = m_paths.FileName(at.path);
    }
    if (!data.empty() && top == data) {
      if (at.steps.empty()) {
        entry.leftAlone = at.IsDirectory() && at.uid == 0 && (at.mode & S_ISVTX) != 0;
      } else if (std::find(std::begin(kMembersShared), std::end(kMembersShared), at.steps[0]) !=
                 std::end(kMembersShared)) {
        entry.leftAlone = true;
      } else if (at.steps[0] == folders::kMembersFolderName && at.steps.size() >= 2) {
        // Folders come before what they hold.
        if (at.steps.size() == 2 && at.IsDirectory() && IsUidText(at.steps[1], at.uid)) {
          memberFolders.insert(at.steps[1]);
        }
        entry.leftAlone = memberFolders.count(at.steps[1]) != 0;
      }
    }
    entry.at = std::move(at);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void Enforcer::LockModes(const std::vector<Entry>& entries, const std::vector<Policy>& policies) {
  std::set<fs::path> listed;
  for (const Entry& entry : entries) listed.insert(entry.at.path);
  std::set<fs::path> guarded;
  for (const Entry& entry : entries) {
    if (entry.leftAlone || !IsGuarded(policies, entry.type, entry.name, kChange, m_liveness)) continue;
    guarded.insert(entry.at.path);
    // Removing or replacing an entry is a change of its folder.
    if (IsGuarded(policies, entry.type, entry.name, NrvKvg::kOpDelete, m_liveness) && !entry.at.steps.empty() &&
        listed.count(entry.at.path.parent_path()) != 0) {
      guarded.insert(entry.at.path.parent_path());
    }
  }
  // Folders first (the walk lists a folder before what it holds): once a
  // folder is root's, nobody else can swap what is in it.
  for (const Entry& entry : entries) {
    if (!entry.leftAlone && guarded.count(entry.at.path) != 0) Take(entry);
  }
  std::vector<Changed> back;
  for (auto it = m_changed.begin(); it != m_changed.end();) {
    if (guarded.count(it->first) != 0) {
      ++it;
      continue;
    }
    back.push_back(std::move(it->second));
    it = m_changed.erase(it);
  }
  // What a folder holds before the folder: while a folder is still root's,
  // nobody else can put a link in the place of what is given back in it.
  std::stable_sort(back.begin(), back.end(),
                   [](const Changed& a, const Changed& b) { return a.at.steps.size() > b.at.steps.size(); });
  for (const Changed& changed : back) GiveBack(changed);
}

void Enforcer::Take(const Entry& entry) {
  const TreeEntry& seen = entry.at;
  if (!seen.IsDirectory() && !seen.IsRegular()) {
    LogOnce(seen.path, "left alone: neither a regular file nor a folder");
    return;
  }
  if (seen.IsRegular() && seen.links > 1) {
    LogOnce(seen.path, "left alone: a file with more than one name");
    return;
  }
  if (IsLocked(seen)) return;
  if (m_options.beforeChange) m_options.beforeChange(seen.path, false);
  const UniqueFd fd = ReopenEntry(m_tops, seen);
  TreeEntry now = seen;
  if (!fd || !RestatEntry(fd.Get(), now)) {
    LogOnce(seen.path, "not taken: moved or replaced meanwhile");
    return;
  }
  if (now.IsRegular() && now.links > 1) {
    LogOnce(seen.path, "left alone: a file with more than one name");
    return;
  }
  if (IsLocked(now)) return;
  auto found = m_changed.find(seen.path);
  if (found == m_changed.end() || !found->second.at.SameFileAs(now)) {
    m_changed[seen.path] = Changed{now, now.uid, now.gid, GivenBackMode(now), LockedMode(now)};
  } else {
    found->second.lockedMode = LockedMode(now);
  }
  // The owner first: a change of owner also drops a file's setuid and setgid
  // bits, and from then on only root can change its mode.
  if (::fchown(fd.Get(), 0, 0) != 0 || ::fchmod(fd.Get(), LockedMode(now)) != 0) {
    LogOnce(seen.path, "could not be taken (" + Errno() + ")");
  }
}

void Enforcer::GiveBack(const Changed& changed) {
  if (m_options.beforeChange) m_options.beforeChange(changed.at.path, true);
  const UniqueFd fd = ReopenEntry(m_tops, changed.at);
  TreeEntry now = changed.at;
  if (!fd || !RestatEntry(fd.Get(), now)) {
    Log("not given back: moved or replaced since it was taken: " + changed.at.path.string());
    return;
  }
  // Put back only what is still as it was left: someone may have changed it since.
  if (now.uid != 0 || (now.mode & 07777) != changed.lockedMode) return;
  if (now.IsRegular() && now.links > 1) {
    Log("not given back: the file has another name now: " + changed.at.path.string());
    return;
  }
  if (::fchmod(fd.Get(), changed.mode) != 0 || ::fchown(fd.Get(), changed.uid, changed.gid) != 0) {
    Log("could not be given back (" + Errno() + "): " + changed.at.path.string());
  }
}

void Enforcer::SetImmutable(const std::vector<Entry>& entries, const std::vector<Policy>& policies) {
  std::map<fs::path, const TreeEntry*> wanted;
  if (m_options.immutable) {
    for (const Entry& entry : entries) {
      if (entry.leftAlone || !entry.at.IsRegular() || entry.at.links > 1 ||
          !IsGuarded(policies, entry.type, entry.name, kChange, m_liveness)) {
        continue;
      }
      const bool excepted =
          IsExcepted(policies, entry.type, entry.name, m_liveness) ||
          (!entry.keyName.empty() && IsExcepted(policies, NrvKvg::kObjectRegistryKey, entry.keyName, m_liveness));
      if (!excepted) wanted.emplace(entry.at.path, &entry.at);
    }
  }
  for (auto it = m_immutable.begin(); it != m_immutable.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (const UniqueFd fd = ReopenEntry(m_tops, it->second)) SetImmutableFlag(fd.Get(), false);
    it = m_immutable.erase(it);
  }
  for (const auto& [path, at] : wanted) {
    if (m_immutable.count(path) != 0) continue;
    const UniqueFd fd = ReopenEntry(m_tops, *at);
    if (fd && SetImmutableFlag(fd.Get(), true)) m_immutable.emplace(path, *at);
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

bool Enforcer::WatchingOpens() const {
  std::lock_guard<std::mutex> watch(m_watchLock);
  return m_fanotifyFd.Valid();
}

UniqueFd Enforcer::NewGroup() {
  constexpr unsigned kFlags = FAN_CLASS_CONTENT | FAN_CLOEXEC;
  constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  // The asking thread, not its process: its system call tells what the
  // open is for.
  UniqueFd group(::fanotify_init(kFlags | FAN_REPORT_TID, kEventFlags));
  m_reportsThreads = group.Valid();
  if (!group) group.Reset(::fanotify_init(kFlags, kEventFlags));
  return group;
}

void Enforcer::WatchOpens(const std::vector<Entry>& entries, bool any) {
  if (!m_options.fanotify) return;
  // Only Update starts the answering thread; from then on that thread
  // alone replaces the group.
  if (!m_answerer.joinable()) {
    if (!any) return;
    UniqueFd group = NewGroup();
    if (!group) return;
    {
      std::lock_guard<std::mutex> watch(m_watchLock);
      m_fanotifyFd = std::move(group);
    }
    m_stopFd.Reset(::eventfd(0, EFD_CLOEXEC));
    m_inotifyFd.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    m_answerer = std::thread([this] { AnswerOpens(); });
  }
  std::lock_guard<std::mutex> watch(m_watchLock);
  if (!m_fanotifyFd) return;
  if (!any) {
    ::fanotify_mark(m_fanotifyFd.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    for (const auto& [wd, folder] : m_watched) ::inotify_rm_watch(m_inotifyFd.Get(), wd);
    m_watched.clear();
    m_marked.clear();
    m_watching = false;
    return;
  }
  m_watching = true;
  // Marks are only ever added while anything is guarded, so that no open
  // slips through between a removal and the next mark; a mark goes with its
  // folder.
  // Opens of the files in these folders are asked about; the program folder
  // is left to ownership and modes, so that starting its programs never
  // waits for an answer. Each folder is marked through its own descriptor.
  const fs::path data = m_paths.DataFolder();
  for (const Entry& entry : entries) {
    if (!entry.at.IsDirectory()) continue;
    const bool inData = !data.empty() && m_tops[entry.at.tree] == data;
    const bool inRegistry = entry.type != NrvKvg::kObjectFile;
    if (!inData && !inRegistry) continue;
    const UniqueFd fd = ReopenEntry(m_tops, entry.at);
    if (fd) MarkFolderLocked(fd.Get(), entry.at);
  }
}

void Enforcer::MarkFolderLocked(int fd, const TreeEntry& folder) {
  if (::fanotify_mark(m_fanotifyFd.Get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, fd, nullptr) == 0) {
    const bool known = std::any_of(m_marked.begin(), m_marked.end(),
                                   [&](const TreeEntry& marked) { return marked.path == folder.path; });
    if (!known) m_marked.push_back(folder);
  }
  if (!m_inotifyFd) return;
  // Folders made in it later (a member's own folder, made when she first
  // logs on) are marked as soon as they appear.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(m_inotifyFd.Get(), self.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd >= 0) m_watched[wd] = folder;
}

void Enforcer::MarkNewFolders() {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(m_inotifyFd.Get(), buffer, sizeof(buffer));
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_IGNORED) != 0) {
        std::lock_guard<std::mutex> watch(m_watchLock);
        m_watched.erase(event->wd);
        continue;
      }
      if ((event->mask & IN_ISDIR) == 0 || event->len == 0) continue;
      const std::string name(event->name);
      std::lock_guard<std::mutex> watch(m_watchLock);
      const auto parent = m_watched.find(event->wd);
      if (!m_watching || parent == m_watched.end()) continue;
      // Reached from the tree's top like every other entry: a link put in
      // the new folder's place is never followed.
      const UniqueFd folder = ReopenEntry(m_tops, parent->second);
      if (!folder) continue;
      const UniqueFd made(::openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) continue;
      TreeEntry entry = parent->second;
      entry.steps.push_back(name);
      entry.path /= name;
      if (RestatEntry(made.Get(), entry)) MarkFolderLocked(made.Get(), entry);
    }
  }
}

bool Enforcer::DeniesOpen(DWORD tid, const fs::path& file, DWORD operation) {
  // A thread that has gone cannot be told; it is judged by its own id.
  DWORD pid = ProcessOfThread(tid);
  if (pid == 0) pid = tid;
  if (pid == static_cast<DWORD>(::getpid())) return false;
  const auto policies = Current();
  if (!policies) return false;
  Actor actor;
  actor.pid = pid;
  actor.tid = tid;
  const std::string exe = "/proc/" + std::to_string(tid) + "/exe";
  const std::string program = ReadLink(exe);
  // The rules let programs through by where they lie ("**\\BRACKWATER\\**"),
  // and a user can make a folder of that name anywhere: a program a user
  // could have written (not root's, or writable by group or others) is never
  // taken for one of the suite's. The file itself is looked at, not its name.
  struct stat st {};
  const bool rootsProgram = ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                            (st.st_mode & 022) == 0;
  // The thread's own credentials: the open is checked with them.
  const auto credentials = platform::process::ReadProcessCredentials(tid);
  // A process that cannot be told is treated as nobody in particular.
  actor.uid = credentials ? credentials->uid : 0xFFFFFFFFu;
  // A user's process goes by its program only when it is that user's
  // genuine client: a user may run the suite's programs too, preloaded or
  // traced, and would borrow their exceptions otherwise. Root's processes
  // are root's.
  const bool named = rootsProgram && (actor.uid == 0 || m_clients.Judge(pid, actor.uid));
  actor.program = program.empty() || !named ? std::wstring() : m_paths.ProgramName(program);
  Access access;
  access.operation = operation;
  if (auto registry = m_paths.RegistryName(file)) {
    access.type = registry->type;
    access.object = registry->name;
  } else {
    access.type = NrvKvg::kObjectFile;
    access.object = m_paths.FileName(file);
  }
  return Denies(*policies, actor, access, m_liveness);
}

namespace {

// Errors of a read that say the group itself no longer works; any other
// failure concerns one request, which the kernel refuses.
bool GroupBroken(int error) { return error == EBADF || error == EINVAL || error == EFAULT; }

}  // namespace

void Enforcer::ReportLostRequest(int error) {
  // Each request that the kernel could not hand over costs one failed read;
  // the log says so at the first and then at every tenfold.
  ++m_lostRequests;
  for (std::uint64_t every = 1; every <= m_lostRequests; every *= 10) {
    if (every != m_lostRequests) continue;
    Log("an open was refused: its request could not be read (" + std::string(std::strerror(error)) + "), " +
        std::to_string(m_lostRequests) + " so far");
  }
}

bool Enforcer::ReopenGroup() {
  UniqueFd fresh = NewGroup();
  if (!fresh) return false;
  std::lock_guard<std::mutex> watch(m_watchLock);
  for (const TreeEntry& folder : m_marked) {
    const UniqueFd fd = ReopenEntry(m_tops, folder);
    if (fd) ::fanotify_mark(fresh.Get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, fd.Get(), nullptr);
  }
  // Closing the old group lets the opens still waiting on it through.
  m_fanotifyFd = std::move(fresh);
  return true;
}

bool Enforcer::Recover(int error, const char* doing) {
  Log(std::string("answering opens: ") + doing + " failed (" + std::strerror(error) + "); watching them afresh");
  for (int waitMs = 10;; waitMs = std::min(waitMs * 2, 1000)) {
    if (ReopenGroup()) {
      Log("answering opens again");
      return true;
    }
    pollfd stop{m_stopFd.Get(), POLLIN, 0};
    if (::poll(&stop, 1, waitMs) > 0) return false;
  }
}

void Enforcer::AnswerOpens() {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    // Only this thread replaces the group.
    const int group = m_fanotifyFd.Get();
    pollfd fds[3] = {{group, POLLIN, 0}, {m_stopFd.Get(), POLLIN, 0}, {m_inotifyFd.Get(), POLLIN, 0}};
    if (::poll(fds, m_inotifyFd.Valid() ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!Recover(errno, "waiting for open requests")) return;
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[2].revents & POLLIN) != 0) MarkNewFolders();
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      if (!Recover(EBADF, "waiting for open requests")) return;
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(group, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && !GroupBroken(errno)) {
      ReportLostRequest(errno);
      continue;
    }
    if (n <= 0) {
      // A group never reads as empty: its descriptor is no longer the group.
      if (!Recover(n < 0 ? errno : EBADF, "reading open requests")) return;
      continue;
    }
    if (!AnswerEvents(buffer, n)) return;
  }
}

bool Enforcer::AnswerEvents(char* buffer, ssize_t length) {
  auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
  for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
    if (event->vers != FANOTIFY_METADATA_VERSION) {
      // Nothing of this group can be understood: rather than leave every
      // open waiting, the group goes (its waiting opens go through).
      Log("answering opens: the kernel's requests are of an unknown version; opens are no longer asked about");
      std::lock_guard<std::mutex> watch(m_watchLock);
      m_fanotifyFd.Reset();
      return false;
    }
    if (event->fd < 0) continue;
    const UniqueFd opened(event->fd);  // the opened file's descriptor, ours to close
    if ((event->mask & FAN_OPEN_PERM) == 0) continue;
    const fs::path file = ReadLink("/proc/self/fd/" + std::to_string(event->fd));
    const DWORD tid = static_cast<DWORD>(event->pid);
    // Without the thread, its process's first thread may be in another
    // call altogether: the open counts as a write.
    const DWORD operation = m_reportsThreads ? OpenOperationOfThread(tid) : NrvKvg::kOpWrite;
    fanotify_response response{};
    response.fd = event->fd;
    response.response = DeniesOpen(tid, file, operation) ? FAN_DENY : FAN_ALLOW;
    [[maybe_unused]] ssize_t w = ::write(m_fanotifyFd.Get(), &response, sizeof(response));
  }
  return true;
}

}  // namespace platform::kvg
