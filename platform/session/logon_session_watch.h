// Follows this computer's login sessions and reports each logon and logoff,
// as the platform reports session changes to a service's control handler
// (event types WTS_SESSION_LOGON and WTS_SESSION_LOGOFF).
//
// How changes are noticed:
// - with systemd-logind: its session monitor (sd_login_monitor "session")
//   wakes the watch whenever a session comes, goes or changes;
// - with the login records: an inotify watch on the folder of the records
//   file wakes it when the file is written, replaced or removed; besides,
//   the records are read again every poll period (5 s unless Start says
//   otherwise), which notices a login whose process ended without its record
//   being updated, and stands in alone where the folder cannot be watched
//   (it is missing). A change is seen at once or within one period.
// - should logind's monitor not open, the poll period applies there too.
// Either way the sessions are listed again (logon_sessions.h) and compared
// with the list before; a listing that fails is skipped, never taken as
// "everyone logged off".
//
// Threads: the watch has one thread of its own, on which the callback runs,
// one change at a time in the order found.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/session/logon_sessions.h"

struct sd_login_monitor;

namespace platform::session {

struct LogonSessionChange {
  DWORD eventType = WTS_SESSION_LOGON;  // or WTS_SESSION_LOGOFF
  LogonSession session;                 // a logoff: the session as last listed
};

// The changes that lead from `before` to `after`: a logoff for every session
// of `before` that `after` lacks, then a logon for every session of `after`
// that `before` lacks, each in list order. A session id that comes back with
// another user is a logoff and a logon; other changes of a session (its
// state, its tty) are none.
std::vector<LogonSessionChange> DiffLogonSessions(const std::vector<LogonSession>& before,
                                                  const std::vector<LogonSession>& after);

class LogonSessionWatch {
 public:
  using Callback = std::function<void(const LogonSessionChange&)>;
  static constexpr DWORD kDefaultPollMs = 5000;

  LogonSessionWatch() = default;
  ~LogonSessionWatch();  // Stop()
  LogonSessionWatch(const LogonSessionWatch&) = delete;
  LogonSessionWatch& operator=(const LogonSessionWatch&) = delete;

  // Takes the sessions now as the starting point (no change is reported for
  // them) and starts the watch's thread. Start it before listing the
  // sessions for the first time, so that no logon falls between the two.
  // False when it runs already or cannot be started.
  bool Start(Callback callback, DWORD pollMs = kDefaultPollMs);
  // Ends the thread; no callback runs once it has returned. Not to be called
  // from the callback.
  void Stop();
  bool IsRunning() const;

 private:
  void Run(std::vector<LogonSession> current);

  mutable std::mutex m_lock;  // Start and Stop against each other
  std::thread m_thread;
  Callback m_callback;
  DWORD m_pollMs = kDefaultPollMs;
  UniqueFd m_wakeFd;     // eventfd: Stop's signal
  UniqueFd m_inotifyFd;  // login records only
  sd_login_monitor* m_monitor = nullptr;  // logind only
};

}  // namespace platform::session
