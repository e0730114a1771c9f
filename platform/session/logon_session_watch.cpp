#include "platform/session/logon_session_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/session/login_records.h"
#include "platform/session/session_source.h"

namespace platform::session {
namespace {

constexpr std::uint32_t kRecordsMask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                       IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

const LogonSession* FindById(const std::vector<LogonSession>& sessions, const std::string& id) {
  for (const LogonSession& session : sessions) {
    if (session.id == id) return &session;
  }
  return nullptr;
}

bool SameLogon(const LogonSession& a, const LogonSession& b) { return a.id == b.id && a.uid == b.uid; }

// True when an event concerns the records file (or the queue overflowed and
// nothing can be told). `gone`: the folder's watch has ended (the folder was
// removed or moved).
bool DrainInotify(int fd, const std::string& fileName, bool& gone) {
  bool relevant = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) relevant = true;
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        relevant = true;
        gone = true;
      }
      if (event->len > 0 && fileName == event->name) relevant = true;
    }
  }
  return relevant;
}

}  // namespace

std::vector<LogonSessionChange> DiffLogonSessions(const std::vector<LogonSession>& before,
                                                  const std::vector<LogonSession>& after) {
  std::vector<LogonSessionChange> changes;
  for (const LogonSession& old : before) {
    const LogonSession* now = FindById(after, old.id);
    if (now == nullptr || !SameLogon(*now, old)) changes.push_back({WTS_SESSION_LOGOFF, old});
  }
  for (const LogonSession& now : after) {
    const LogonSession* old = FindById(before, now.id);
    if (old == nullptr || !SameLogon(*old, now)) changes.push_back({WTS_SESSION_LOGON, now});
  }
  return changes;
}

LogonSessionWatch::~LogonSessionWatch() { Stop(); }

bool LogonSessionWatch::Start(Callback callback, DWORD pollMs) {
  std::lock_guard guard(m_lock);
  if (m_thread.joinable() || !callback) return false;
  m_wakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wakeFd.Valid()) return false;
  m_pollMs = std::max<DWORD>(pollMs, 1);

  // The change source is opened before the first listing, so that a change
  // in between wakes the thread at once.
  if (EffectiveSessionSource() == SessionSource::kLogind) {
    if (::sd_login_monitor_new("session", &m_monitor) < 0) m_monitor = nullptr;
  } else {
    m_inotifyFd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (m_inotifyFd.Valid() &&
        ::inotify_add_watch(m_inotifyFd.Get(), LoginRecordsFile().parent_path().c_str(), kRecordsMask) < 0) {
      m_inotifyFd.Reset();
    }
  }

  std::vector<LogonSession> current;
  ListLogonSessions(&current);
  m_callback = std::move(callback);
  try {
    m_thread = std::thread(&LogonSessionWatch::Run, this, std::move(current));
  } catch (...) {
    m_callback = nullptr;
    m_inotifyFd.Reset();
    if (m_monitor != nullptr) m_monitor = ::sd_login_monitor_unref(m_monitor);
    m_wakeFd.Reset();
    return false;
  }
  return true;
}

void LogonSessionWatch::Stop() {
  std::lock_guard guard(m_lock);
  if (!m_thread.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(m_wakeFd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  m_thread.join();
  m_callback = nullptr;
  m_inotifyFd.Reset();
  if (m_monitor != nullptr) m_monitor = ::sd_login_monitor_unref(m_monitor);
  m_wakeFd.Reset();
}

bool LogonSessionWatch::IsRunning() const {
  std::lock_guard guard(m_lock);
  return m_thread.joinable();
}

void LogonSessionWatch::Run(std::vector<LogonSession> current) {
  const std::string recordsName = LoginRecordsFile().filename().string();
  for (;;) {
    pollfd fds[2] = {{m_wakeFd.Get(), POLLIN, 0}, {-1, 0, 0}};
    int timeoutMs = static_cast<int>(std::min<DWORD>(m_pollMs, std::numeric_limits<int>::max()));
    if (m_monitor != nullptr) {
      fds[1].fd = ::sd_login_monitor_get_fd(m_monitor);
      const int events = ::sd_login_monitor_get_events(m_monitor);
      fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
      std::uint64_t timeoutUs = 0;
      timeoutMs = -1;
      if (::sd_login_monitor_get_timeout(m_monitor, &timeoutUs) >= 0 &&
          timeoutUs != std::numeric_limits<std::uint64_t>::max()) {
        // An absolute CLOCK_MONOTONIC time; bounded by the poll period, so a
        // deadline in the past cannot spin the thread.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        const std::uint64_t waitMs = timeoutUs > nowUs ? (timeoutUs - nowUs + 999) / 1000 : 0;
        timeoutMs = static_cast<int>(std::clamp<std::uint64_t>(waitMs, 1, static_cast<std::uint64_t>(m_pollMs)));
      }
    } else if (m_inotifyFd.Valid()) {
      // The poll period stays as a backup: a login that ends without its
      // record being updated (a crash) changes no file.
      fds[1].fd = m_inotifyFd.Get();
      fds[1].events = POLLIN;
    }

    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;

    bool relist = ready == 0;  // a poll period passed (or logind asked to be woken)
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      if (m_monitor != nullptr) {
        ::sd_login_monitor_flush(m_monitor);
        relist = true;
      } else {
        bool gone = false;
        if (DrainInotify(m_inotifyFd.Get(), recordsName, gone)) relist = true;
        // Without its folder the watch sees nothing more: poll from now on.
        if (gone) m_inotifyFd.Reset();
      }
    }
    if (!relist) continue;

    std::vector<LogonSession> next;
    if (ListLogonSessions(&next) != ERROR_SUCCESS) continue;
    for (const LogonSessionChange& change : DiffLogonSessions(current, next)) m_callback(change);
    current = std::move(next);
  }
}

}  // namespace platform::session
