#include "platform/registry/key_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/registry/key_access.h"
#include "platform/registry/key_name.h"
#include "platform/registry/write_session.h"

namespace platform::registry {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
constexpr int kMaxDepth = 600;
constexpr DWORD kKnownFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                                REG_NOTIFY_THREAD_AGNOSTIC;

std::int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

LSTATUS KeyWatch::Start(HKEY key, bool subtree, DWORD filter) {
  Stop();
  if ((filter & ~kKnownFilters) != 0) return ERROR_INVALID_PARAMETER;
  auto object = LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!HasAccess(*object, KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  if (object->usersRoot) return ERROR_NOT_SUPPORTED;
  UniqueFd folder;
  LSTATUS st = OpenKeyForRead(*object, folder);
  if (st == ERROR_FILE_NOT_FOUND && object->names.empty()) {
    // A hive that was never written: make its folder so there is something to watch.
    WriteSession session;
    st = session.Begin(*object->hive);
    if (st == ERROR_SUCCESS) st = OpenKeyForRead(*object, folder);
  }
  if (st != ERROR_SUCCESS) return st;
  std::string path = object->hive->root().string();
  for (const auto& name : object->names) {
    path += '/';
    path += SubKeyEntry(name);
  }

  m_inotify.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!m_inotify.Valid()) return StatusFromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
  m_subtree = subtree;
  m_filter = filter;
  m_gone = false;
  m_pending = false;
  if (!AddTree(path, 0, false)) {
    LSTATUS failed = StatusFromErrno(errno, ERROR_CANTOPEN);
    Stop();
    return failed;
  }
  // The folder the watch landed on must be the key the handle is open on
  // (OpenKeyForRead checks the handle's identity).
  UniqueFd again;
  if (OpenKeyForRead(*object, again) != ERROR_SUCCESS) {
    Stop();
    return ERROR_KEY_DELETED;
  }
  return ERROR_SUCCESS;
}

void KeyWatch::Stop() {
  m_inotify.Reset();
  m_paths.clear();
  m_rootWd = -1;
  m_pending = false;
}

bool KeyWatch::AddTree(const std::string& path, int depth, bool announce) {
  int wd = inotify_add_watch(m_inotify.Get(), path.c_str(), kMask);
  if (wd < 0) return false;
  if (depth == 0) m_rootWd = wd;
  m_paths[wd] = path;
  if (!m_subtree && depth == 0) return true;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return true;
  std::vector<std::string> subKeys;
  while (dirent* e = readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.empty()) continue;
    if (name[0] == kSubKeyPrefix) {
      subKeys.emplace_back(name);
      if (announce && (m_filter & REG_NOTIFY_CHANGE_NAME)) m_pending = true;
    } else if (name[0] == kValuePrefix && announce && (m_filter & REG_NOTIFY_CHANGE_LAST_SET)) {
      m_pending = true;
    }
  }
  closedir(dir);
  if (m_subtree && depth < kMaxDepth) {
    for (const auto& sub : subKeys) {
      std::string child = path;
      child += '/';
      child += sub;
      AddTree(child, depth + 1, announce);
    }
  }
  return true;
}

bool KeyWatch::TakeChanges() {
  bool matched = m_pending;
  m_pending = false;
  if (!m_inotify.Valid()) return matched;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(m_inotify.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        matched = true;
        continue;
      }
      if (ev->wd == m_rootWd && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
        if (!m_gone) matched = true;
        m_gone = true;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        m_paths.erase(ev->wd);
        continue;
      }
      if (m_gone || ev->len == 0) continue;
      auto where = m_paths.find(ev->wd);
      if (where == m_paths.end()) continue;
      std::string_view name(ev->name);
      if (name.empty()) continue;
      if (name[0] == kSubKeyPrefix) {
        if (m_filter & REG_NOTIFY_CHANGE_NAME) matched = true;
        if (m_subtree && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          std::string child = where->second;
          child += '/';
          child += name;
          AddTree(child, 1, true);
        }
      } else if (name[0] == kValuePrefix) {
        if (m_filter & REG_NOTIFY_CHANGE_LAST_SET) matched = true;
      }
    }
  }
  if (m_pending) {
    matched = true;
    m_pending = false;
  }
  return matched;
}

DWORD KeyWatch::Wait(DWORD timeoutMs, int cancelFd) {
  if (!m_inotify.Valid()) return WAIT_FAILED;
  std::int64_t deadline = timeoutMs == INFINITE ? -1 : NowMs() + timeoutMs;
  for (;;) {
    if (TakeChanges()) return WAIT_OBJECT_0;
    if (m_gone) return WAIT_FAILED;
    int wait = -1;
    if (deadline >= 0) {
      std::int64_t left = deadline - NowMs();
      if (left <= 0) return WAIT_TIMEOUT;
      wait = static_cast<int>(left);
    }
    pollfd fds[2] = {{m_inotify.Get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int rc = poll(fds, cancelFd >= 0 ? 2 : 1, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    if (cancelFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return WAIT_OBJECT_0 + 1;
  }
}

}  // namespace platform::registry
