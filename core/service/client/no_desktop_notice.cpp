#include "core/service/client/no_desktop_notice.h"

#include <utility>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/debuglog/core_journal.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

std::vector<platform::session::LogonSession> MachineSessions() {
  std::vector<platform::session::LogonSession> sessions;
  platform::session::ListLogonSessions(&sessions);
  return sessions;
}

void WriteToJournalAndLog(const std::string& line) {
  WriteJournalLine(line);
  CCoreDebugLog::CurrentOrDropping()->LogStatus(platform::text::Utf8ToWide(line));
}

}  // namespace

CNoDesktopNotice::CNoDesktopNotice(SessionSource sessions, Writer writer)
    : m_sessions(sessions ? std::move(sessions) : SessionSource(MachineSessions)),
      m_writer(writer ? std::move(writer) : Writer(WriteToJournalAndLog)) {}

bool CNoDesktopNotice::Report(std::uint32_t uid, std::wstring_view sid) {
  std::vector<platform::session::LogonSession> hers;
  std::string ids;
  for (platform::session::LogonSession& session : m_sessions()) {
    if (session.uid != uid || !session.interactive) continue;
    ids += session.id + ",";
    hers.push_back(std::move(session));
  }
  if (hers.empty()) return false;
  {
    std::lock_guard guard(m_lock);
    if (ids == m_toldFor) return false;
    m_toldFor = ids;
  }
  m_writer(NoDesktopLine(hers.front().user, sid, hers));
  return true;
}

void CNoDesktopNotice::Clear() {
  std::lock_guard guard(m_lock);
  m_toldFor.clear();
}

std::string NoDesktopLine(std::string_view user, std::wstring_view sid,
                          const std::vector<platform::session::LogonSession>& sessions) {
  std::string where;
  for (const platform::session::LogonSession& session : sessions) {
    if (!where.empty()) where += ", ";
    where += "session " + session.id;
    if (!session.tty.empty()) where += " on " + session.tty;
    if (session.remote) where += " from the network";
  }
  return "NrvBkwCore - member " + std::string(user) + " (" + platform::text::WideToUtf8(sid) +
         ") has no desktop session, only a text console or ssh (" + where +
         "): her client runs only in a desktop session, so none is started and her connections are refused "
         "until she logs on to a desktop (a desktop is known by its shell program; the setting DesktopShells "
         "names them)";
}

}  // namespace core::service
