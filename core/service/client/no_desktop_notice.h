// The journal's word on a member whom the core cannot give a client: her
// client runs only in a desktop session of hers (it is started with her
// desktop shell's environment), and she is logged on only at a text console
// or over ssh. Her connections are refused, which is right (there is no
// client to ask), and the journal says why: once per member for each set of
// her logon sessions, not at every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/session/logon_sessions.h"

namespace core::service {

class CNoDesktopNotice {
 public:
  // Where the sessions come from and where the line goes; empty: the
  // machine's logon sessions (platform/session/logon_sessions.h) and the
  // core's journal and debug log.
  using SessionSource = std::function<std::vector<platform::session::LogonSession>()>;
  using Writer = std::function<void(const std::string& line)>;
  explicit CNoDesktopNotice(SessionSource sessions = {}, Writer writer = {});

  // No desktop process of `uid` (SID `sid`) was found. Writes the line when
  // her interactive sessions are not the ones the last line named; a member
  // with none writes nothing (she is not logged on at all, which the filter
  // logs itself). True when it wrote. Any thread.
  bool Report(std::uint32_t uid, std::wstring_view sid);
  // A desktop of hers was found: a later lack of one is told again.
  void Clear();

 private:
  SessionSource m_sessions;
  Writer m_writer;
  std::mutex m_lock;
  std::string m_toldFor;  // the session ids the last line named; empty: none
};

// The line, for `user` (account name), `sid` and her interactive `sessions`.
std::string NoDesktopLine(std::string_view user, std::wstring_view sid,
                          const std::vector<platform::session::LogonSession>& sessions);

}  // namespace core::service
