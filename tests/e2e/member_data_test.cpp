// Two members' clients on one machine, as the two test users: the core lays
// the data folder out and makes each member's own folder when it meets her
// logon; each member's client (kssettings, the client's settings road) loads
// her lists from our stand-in of the web service into her own folder. The
// other member, even with the suite's group that her client has, can
// neither read nor rewrite them, nor move root's folders out of the way, so the first
// member's program block and the all-users port block stay as the parent
// set them. A client bound to no core keeps her lists current without
// downloading them again at the next login.
//
// Needs root (other uids, the core's namespace); skips with the reason where
// it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/service/main/core_service.h"
#include "core/service/session/session_accounts.h"
#include "core/service/session/session_manager.h"
#include "platform/folders/known_folders.h"
#include "platform/session/login_records.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace e2e {
namespace {

constexpr const wchar_t* kMemberDataSettings = L"Software\\Brackwater\\Settings";
constexpr const char* kHost = "services.kinshield.net";

bool WaitForListening(Background& service, const fs::path& output) {
  return testkit::WaitUntil([&] { return ReadFile(output).starts_with("listening ") || !service.running(); }) &&
         ReadFile(output).starts_with("listening ");
}

// The lists the service handed out so far.
std::size_t ListDownloads(const fs::path& log) {
  std::size_t count = 0;
  const std::string text = ReadFile(log);
  for (const char* command : {"getuserprefs", "getglobalprefs", "getpacketrules", "getemailclients", "getkeywords",
                              "getdictionaries", "getsearchterms", "getvideopatterns"}) {
    count += CountOf(text, std::string("command\t") + command + "\t");
  }
  return count;
}

struct Mode {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Mode& m) {
    return out << "uid " << m.uid << " mode " << std::oct << m.mode << std::dec;
  }
};

Mode ModeOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {0xFFFFFFFFu, 0};
  return {st.st_uid, st.st_mode & 07777u};
}

TEST(MemberDataEndToEnd, EachMembersRulesAreHersAloneAndStayCurrent) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  const std::uint32_t second = SecondUser(at);
  ASSERT_NE(second, 0u) << "no second test user";
  ASSERT_EQ(MakeSuiteGroup(at), "");
  // The members' clients below have the suite's group, as the core gives it
  // to the clients it starts.
  const std::vector<std::uint32_t> suiteGroup{SuiteGroupId()};
  MakeHome(at.uid, kUserName);
  MakeHome(second, kSecondUserName);
  static const std::string hostsError =
      AddLineInPrivate("/etc/hosts", at.root / "hosts-members", std::string("127.0.0.1 ") + kHost);
  ASSERT_EQ(hostsError, "");

  const fs::path folder = testkit::MakeTempDir("members");
  chmod(folder.c_str(), 0755);
  Background service(0,
                     {KS_STANDIN_PROGRAM, "--db", (folder / "service.sqlite").string(), "--seed", KS_STANDIN_FIXTURE,
                      "--listen", "127.0.0.1:443", "--certs", folder.string(), "--host", kHost, "--word",
                      "TwelveLetter", "--log", (folder / "requests.log").string()},
                     {"KINSHIELD_ROOT=" + at.root.string()}, (folder / "out").string());
  ASSERT_TRUE(WaitForListening(service, folder / "out")) << ReadFile(folder / "out");
  chmod((folder / "ca.pem").c_str(), 0644);
  SetText(kMemberDataSettings, L"AppURL", kHost);
  SetText(kMemberDataSettings, L"ServiceCAFile", (folder / "ca.pem").string());
  SetText(kMemberDataSettings, L"ServiceWord", "TwelveLetter");

  // Lists another test's client left behind go first (their versions may be
  // the ones anna's login asks for).
  for (const std::uint32_t uid : {at.uid, second}) fs::remove_all(platform::folders::MemberFolder(uid));

  // The first member is logged on when the core starts, and the core meets
  // the second one's connections later (both run here in the test's own
  // logon session, which the core would count once): it makes both
  // members' folders. Then it stops, so that the members' clients below
  // reach the stand-in unfiltered.
  Background first(at.uid, {"/bin/sleep", "600"}, Environment(), "/dev/null");
  ASSERT_TRUE(platform::session::WriteLoginRecords(platform::session::LoginRecordsFile(),
                                                   {{kUserName, "pts/7", static_cast<std::uint32_t>(first.pid())}}));
  core::service::StartCore();
  auto sessions = core::service::CSessionManager::Current();
  ASSERT_TRUE(sessions);
  sessions->CreateWindowsSession(L"kinshield\\kstestuser2", core::service::UserSidOfUid(second), 0,
                                 core::service::LogonType_Interactive);
  sessions.reset();
  core::service::StopCore();
  const fs::path data = platform::folders::DataFolder();
  fs::remove(data / "user.prefs");  // another test's file
  const fs::path members = platform::folders::MembersFolder();
  const fs::path hers = platform::folders::MemberFolder(at.uid);
  const fs::path theirs = platform::folders::MemberFolder(second);
  EXPECT_EQ(ModeOf(data), (Mode{0, 03775}));
  EXPECT_EQ(ModeOf(members), (Mode{0, 0755}));
  EXPECT_EQ(ModeOf(hers), (Mode{at.uid, 0700}));
  EXPECT_EQ(ModeOf(theirs), (Mode{second, 0700}));

  // anna's client: her program block and the all-users port block.
  const std::vector<std::string> anna = {KS_KSSETTINGS_PROGRAM, "anna", "anna-pass", "AB:80,game.exe",
                                         "AB:6667,chat.exe", "AB:80,browser.exe"};
  const std::string blocked = "  AB:80,game.exe -> AB:Y\n  AB:6667,chat.exe -> AB:Y\n  AB:80,browser.exe -> AB:N\n";
  const RunResult login = RunAs(at.uid, anna, Environment(), std::chrono::seconds(60), suiteGroup);
  ASSERT_EQ(login.exitCode, 0) << login.output;
  EXPECT_NE(login.output.find(blocked), std::string::npos) << login.output;
  const std::size_t downloads = ListDownloads(folder / "requests.log");
  EXPECT_GT(downloads, 0u);
  for (const char* list : {"user.prefs", "global.prefs", "protocols.dat"}) {
    EXPECT_EQ(ModeOf(hers / list).uid, at.uid) << list;
    EXPECT_EQ(ModeOf(hers / list).mode & 077, 0u) << list << " is hers alone";
  }
  EXPECT_FALSE(fs::exists(data / "user.prefs")) << "no list in the shared folder";

  // The next login of a client bound to no core: her lists are current.
  const RunResult again = RunAs(at.uid, anna, Environment(), std::chrono::seconds(60), suiteGroup);
  EXPECT_NE(again.output.find(blocked), std::string::npos) << again.output;
  EXPECT_EQ(ListDownloads(folder / "requests.log"), downloads) << "every list was downloaded again";

  // The other member, even with the suite's group her client has, tries
  // what she could do to the shared folder before.
  const std::string prefs = (hers / "user.prefs").string();
  const std::string forged = (theirs / "forged").string();
  struct Attempt {
    const char* what;
    std::string command;
  };
  const Attempt attempts[] = {
      {"read anna's rules", "cat " + prefs},
      {"rewrite anna's rules", "printf '[apps]\\n\\n[ports]\\n\\n' > " + prefs},
      {"replace anna's rules",
       "printf '[apps]\\n' > " + forged + " && mv -f " + forged + " " + prefs},
      {"replace the lists' lock", "ln -sf /dev/null " + (hers / ".user.prefs.lock").string()},
      {"add a member's folder", "mkdir " + (members / "12345").string()},
      {"move root's folder of members away", "mv " + members.string() + " " + (data / "gone").string()},
      {"remove anna's folder", "rm -rf " + hers.string() + " && test ! -e " + hers.string()},
  };
  const std::string before = ReadFile(hers / "user.prefs");
  for (const Attempt& attempt : attempts) {
    const RunResult tried = RunAs(second, {"/bin/sh", "-c", attempt.command + " 2>/dev/null"}, Environment(),
                                  testkit::kWaitLimit, suiteGroup);
    EXPECT_NE(tried.exitCode, 0) << "the other member could " << attempt.what;
  }
  EXPECT_EQ(ReadFile(hers / "user.prefs"), before);

  // Her own client keeps her own copy, and changes nothing of anna's.
  const RunResult hersToo = RunAs(second, anna, Environment(), std::chrono::seconds(60), suiteGroup);
  EXPECT_EQ(hersToo.exitCode, 0) << hersToo.output;
  EXPECT_EQ(ModeOf(theirs / "user.prefs").uid, second);
  EXPECT_EQ(ReadFile(hers / "user.prefs"), before);

  const RunResult after = RunAs(at.uid, anna, Environment(), std::chrono::seconds(60), suiteGroup);
  EXPECT_NE(after.output.find(blocked), std::string::npos) << after.output;

  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
}  // namespace e2e
