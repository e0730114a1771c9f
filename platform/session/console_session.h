// The login session that has the computer's console (screen, keyboard) now,
// and whether a process belongs to it.
//
// Where systemd-logind runs, the console session is the session active on
// "seat0". A process belongs to it when logind places the process in that
// session, or when the process runs outside every session under the service
// manager of the session's user (where current desktops start their shells).
//
// Without logind, the login records (utmp) stand in: the console session is
// the login of the first user-process record whose line is the active
// virtual terminal (tty0's "active" in sysfs), failing that a local X display
// (":<n>"), failing that "console", and whose process is still alive. A
// process belongs to it when it shares the login process's session
// (process_credentials.h). Records and the sysfs file are read under the
// folders' root (platform/folders/known_folders.h), so that tests bring
// their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process_credentials.h"
#include "platform/session/login_records.h"
#include "platform/session/session_source.h"

namespace platform::session {

class ConsoleSession {
 public:
  // The console session now; nullopt when no session has the console.
  static std::optional<ConsoleSession> FindActive();

  // True when the process runs in this session.
  bool Contains(std::uint32_t pid) const;

  // The session's user.
  std::uint32_t uid() const { return m_uid; }
  // logind's name of the session, or "audit-<n>" / "unix-<n>" from the login
  // records.
  const std::string& id() const { return m_id; }

 private:
  ConsoleSession() = default;

  SessionSource m_source = SessionSource::kLoginRecords;
  std::string m_id;
  std::uint32_t m_uid = 0;
  process::SessionId m_key;  // login records only
};

// The file that names the active virtual terminal, under the root. (The
// session source and the login records file: session_source.h,
// login_records.h.)
std::filesystem::path ActiveTerminalFile();

}  // namespace platform::session
