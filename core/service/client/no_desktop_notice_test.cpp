// The journal's word on a member without a desktop comes once for each set
// of her logon sessions, whatever the number of her connections.
#include "core/service/client/no_desktop_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::service {
namespace {

using platform::session::LogonSession;

LogonSession Session(std::string id, std::uint32_t uid, bool interactive, std::string tty, bool remote = false) {
  LogonSession session;
  session.id = std::move(id);
  session.uid = uid;
  session.user = uid == 1001 ? "ella" : "anna";
  session.interactive = interactive;
  session.tty = std::move(tty);
  session.remote = remote;
  return session;
}

TEST(NoDesktopNoticeTest, ToldOnceForEachSetOfHerSessions) {
  std::vector<LogonSession> sessions;
  std::vector<std::string> lines;
  CNoDesktopNotice notice([&] { return sessions; }, [&](const std::string& line) { lines.push_back(line); });
  const std::wstring sid = L"S-1-22-1-1001";
  const struct {
    const char* what;
    std::vector<LogonSession> sessions;
    bool desktopFound;  // Clear rather than Report
    bool told;
  } steps[] = {
      {"not logged on at all: the filter says so itself", {}, false, false},
      {"a background session only", {Session("c1", 1001, false, "")}, false, false},
      {"a text console", {Session("3", 1001, true, "tty3")}, false, true},
      {"her next connection", {Session("3", 1001, true, "tty3")}, false, false},
      {"another member's session changes nothing", {Session("3", 1001, true, "tty3"), Session("9", 1002, true, "")},
       false, false},
      {"an ssh login beside it", {Session("3", 1001, true, "tty3"), Session("5", 1001, true, "pts/0", true)}, false,
       true},
      {"a connection again", {Session("3", 1001, true, "tty3"), Session("5", 1001, true, "pts/0", true)}, false,
       false},
      {"a desktop of hers was found", {Session("3", 1001, true, "tty3")}, true, false},
      {"the same console once the desktop has gone", {Session("3", 1001, true, "tty3")}, false, true},
  };
  std::size_t told = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    sessions = step.sessions;
    if (step.desktopFound) {
      notice.Clear();
    } else {
      EXPECT_EQ(notice.Report(1001, sid), step.told);
    }
    if (step.told) ++told;
    EXPECT_EQ(lines.size(), told);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "NrvBkwCore - member ella (S-1-22-1-1001) has no desktop session, only a text console or ssh (session 3 "
            "on tty3): her client runs only in a desktop session, so none is started and her connections are "
            "refused until she logs on to a desktop (a desktop is known by its shell program; the setting "
            "DesktopShells names them)");
  EXPECT_NE(lines[1].find("(session 3 on tty3, session 5 on pts/0 from the network)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace core::service
