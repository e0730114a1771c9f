// The login sessions of this computer now: who is logged on, where, and
// whether the login is a person's own (at a seat, a terminal or remotely)
// rather than a background or greeter session.
//
// Where systemd-logind runs, its sessions are listed (sd_get_sessions) in
// logind's order; a session of class "user" is interactive, the others
// ("greeter", "lock-screen", "background", "manager") are not. A session that
// ends while it is being read is left out, and so is one that is closing:
// its user has logged out, and only programs left running keep it.
//
// Without logind the login records (login_records.h) stand in: every
// user-process record whose login process is still alive is an interactive
// session, keyed like the console session (console_session.h) by the login
// process's audit session, else its Unix session; records of one session
// (several terminals of one login) make one entry, the first record's. A
// record of a user name that no account has counts as the login process's
// user; a record whose user cannot be told at all is left out.
//
// Whether a session's user is a person at all is service_accounts.h's
// question; this list reports every session as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::session {

struct LogonSession {
  // Names the session while it lasts: logind's session name ("3", "c2"), or
  // "audit-<n>" / "unix-<n>" for a login record.
  std::string id;
  // The session's number, as a process's session number reads
  // (process_credentials.h): the audit session id logind names a session by,
  // or the login record's audit or Unix session. logind's sessions without
  // an audit id ("c<n>") get <n> with the top bit set, so they never equal
  // one that has.
  std::uint32_t number = 0;
  std::uint32_t uid = 0;
  std::string user;  // the account's name; the record's name when no account has the uid
  bool interactive = false;
  bool remote = false;  // logind only: a login over the network (ssh)
  std::string seat;     // logind only: "seat0", or empty
  std::string tty;      // logind's tty or the record's line ("tty2", ":0", "pts/3"); may be empty

  friend bool operator==(const LogonSession&, const LogonSession&) = default;
};

// The sessions into `*sessions` (replaced). ERROR_SUCCESS; or a Win32 error,
// with `*sessions` empty, when logind runs but cannot list its sessions. A
// missing login records file is an empty list.
DWORD ListLogonSessions(std::vector<LogonSession>* sessions);

// True when `uid` has an interactive session numbered `sessionNumber` now
// (a process's session number, process_credentials.h). False when the
// sessions cannot be listed: the question guards a request.
bool IsInteractiveLogonSession(std::uint32_t uid, std::uint32_t sessionNumber);

// True when `uid` has any interactive session now (the user is logged on):
// the question for a process that the suite started for the user, which
// runs in no session of the user's own. False when the sessions cannot be
// listed.
bool IsUserLoggedOn(std::uint32_t uid);

}  // namespace platform::session
