#include "client/settings/session_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/server/testing/server_test_support.h"
#include "client/settings/disablement.h"
#include "client/settings/session_facade.h"
#include "client/settings/testing/core_admin_road.h"
#include "client/settings/user_filter_settings.h"
#include "common/md5/md5_checksum.h"
#include "platform/http/testing/loopback.h"
#include "platform/sync/event.h"

namespace client::settings {
namespace {

struct FailureShown {
  int kind;
  std::wstring status;
  bool exportControl;
  bool operator==(const FailureShown&) const = default;
};

class SessionLoginTest : public server::testing::StandInFixture {
 protected:
  testing::CoreAdminRoad m_core;
  void SetUp() override {
    StandInFixture::SetUp();
    Session_ClearLastLoginAction();
    SessionHooks hooks;
    hooks.showFilterState = [this](FilterState state) {
      m_states.push_back(state);
      m_shown.push_back("state " + std::to_string(state));
    };
    hooks.showLoginFailure = [this](const CLoginException& failure, bool exportControl) {
      m_failures.push_back({failure.GetKind(), GetLoginStatusText(), exportControl});
      return m_failureResult;
    };
    hooks.showNoFilterAccess = [this] { return m_noFilterAccessResult; };
    hooks.connectCategorisation = [this] { return m_categorisationUp; };
    hooks.wallClock = [this] { return m_wallClock; };
    hooks.showTimeRemaining = [this](std::uint32_t) { ++m_timeNotices; };
    hooks.setAutoLoginDone = [this](bool done) {
      m_autoLoginDone.push_back(done);
      m_shown.push_back(done ? "reload done" : "reload runs");
    };
    hooks.setSaveLoginFlag = [this](bool on) { m_saveLoginFlag = on; };
    hooks.showEndOfLifeNotice = [this](const std::wstring& url) { m_endOfLifePages.push_back(url); };
    hooks.askAdminCredentials = [this](std::wstring& user, std::wstring& password, bool retry) {
      if (retry) return false;
      user = m_adminUser;
      password = m_adminPassword;
      return !m_adminUser.empty();
    };
    hooks.askDisableMode = [](bool) { return 1; };
    hooks.showLoginDialog = [this](bool automatic) {
      ++m_loginDialogs;
      EXPECT_TRUE(automatic);
      m_dialogOpen.Set();
      m_dialogMayEnd.Wait(INFINITE);
      return m_dialogLogsIn && Session_Login(L"alice", L"alice-pass", false) == 0;
    };
    SetSessionHooks(hooks);
    m_dialogMayEnd.Set();
  }

  void TearDown() override {
    if (CDisablement::IsDisabled()) CDisablement().Enable();
    Session_Logout();
    Session_ClearLastLoginAction();
    FreeFilterSettings();
    SetSessionHooks({});
    StandInFixture::TearDown();
  }

  void Script(const std::string& user, const std::string& response, const std::string& sid) {
    Sql("INSERT INTO scripted_replies(command, user, response, sid) VALUES('login', '" + user + "', '" + response +
        "', '" + sid + "')");
  }

  std::size_t Logins() {
    std::size_t n = 0;
    for (const auto& r : m_store.Requests()) n += r.command == "login" ? 1 : 0;
    return n;
  }

  std::vector<FilterState> m_states;
  std::vector<FailureShown> m_failures;
  std::vector<bool> m_autoLoginDone;
  // The tray's side in order: filter states and the reload's flag.
  std::vector<std::string> m_shown;
  std::optional<bool> m_saveLoginFlag;
  std::vector<std::wstring> m_endOfLifePages;
  int m_failureResult = 1;
  int m_noFilterAccessResult = 1;
  bool m_categorisationUp = true;
  bool m_dialogLogsIn = true;
  std::int64_t m_wallClock = 1'000'000;
  int m_timeNotices = 0;
  std::atomic<int> m_loginDialogs{0};
  std::wstring m_adminUser;
  std::wstring m_adminPassword;
  platform::Event m_dialogOpen;
  platform::Event m_dialogMayEnd;
};

TEST_F(SessionLoginTest, EachRefusalReachesTheCallerThroughTheFailureDialog) {
  struct {
    const char* response;
    const char* sid;
    FailureShown shown;
    int dialogResult;
  } cases[] = {
      {"-501", "right", {0, L"100", false}, 1},
      {"-501 closed", "right", {0, L"100", false}, 2},
      {"-7 wrong password", "right", {0, L"000", false}, 1},
      {"-555", "right", {1, L"200", false}, 1},
      {"-556", "right", {2, L"300", false}, 1},
      {"+", "wrong", {5, L"500", false}, 1},
      {"-599", "right", {10, L"700", true}, 7},
      // A dialog that answers 0 never makes a refusal read as a login.
      {"-556", "right", {2, L"300", false}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    const std::string user = "refused" + std::to_string(n++);
    Script(user, c.response, c.sid);
    m_failures.clear();
    m_states.clear();
    m_failureResult = c.dialogResult;
    const int result = Session_Login(std::wstring(user.begin(), user.end()), L"x", false);
    EXPECT_EQ(result, c.dialogResult == 0 ? kLoginNotDone : c.dialogResult);
    EXPECT_FALSE(Session_IsLoggedIn());
    EXPECT_EQ(m_failures, std::vector<FailureShown>{c.shown});
    EXPECT_EQ(m_states, (std::vector<FilterState>{FilterState_LoggingIn, FilterState_LoggedOut}));
  }
}

TEST_F(SessionLoginTest, NoAnswerOrNoCategorisationOffersToGoOnWithoutFiltering) {
  // The service does not answer: kind 4, the offer decides the state.
  PointAt(platform::http::testing::UnusedLoopbackPort());
  struct {
    int offer;
    FilterState state;
    int result;
  } noAnswer[] = {{6, FilterState_LoggingIn, 6}, {1, FilterState_LoggedOut, 1}, {0, FilterState_LoggedIn, kLoginNotDone}};
  for (const auto& c : noAnswer) {
    SCOPED_TRACE(c.offer);
    m_states.clear();
    m_noFilterAccessResult = c.offer;
    EXPECT_EQ(Session_Login(L"alice", L"alice-pass", false), c.result);
    EXPECT_EQ(m_states.back(), c.state);
    EXPECT_EQ(GetLoginStatusText(), L"400");
    EXPECT_TRUE(m_failures.empty());
  }
  StartService(false);
  PointAt(m_service->port());

  // No categorisation client: the session stays and the parent may go on.
  m_categorisationUp = false;
  m_noFilterAccessResult = 0;
  m_states.clear();
  EXPECT_EQ(Session_Login(L"alice", L"alice-pass", false), 0);
  EXPECT_TRUE(Session_IsLoggedIn());
  EXPECT_EQ(m_states, (std::vector<FilterState>{FilterState_LoggingIn, FilterState_LoggedIn}));
  Session_Logout();

  // The parent chooses to switch filtering off and proves who he is (the
  // last login left the parent's name and digest on this computer).
  m_noFilterAccessResult = 5;
  m_adminUser = L"parent";
  m_adminPassword = L"Parent-Secret";
  m_states.clear();
  EXPECT_EQ(Session_Login(L"alice", L"alice-pass", false), 5);
  EXPECT_TRUE(CDisablement::IsDisabled());
  EXPECT_EQ(m_states.back(), FilterState_Off);
}

TEST_F(SessionLoginTest, LoginOnDemandIsThrottledAfterALoginAction) {
  Session_Logout();  // the last login action is now
  m_wallClock += 3;
  EXPECT_FALSE(Session_EnsureLoggedIn());
  EXPECT_EQ(m_loginDialogs, 0);
  m_wallClock += 3;
  EXPECT_TRUE(Session_EnsureLoggedIn());
  EXPECT_EQ(m_loginDialogs, 1);
  EXPECT_EQ(Session_GetUserName(), L"alice");

  // A session that exists needs no login at all.
  EXPECT_TRUE(Session_StartSessionThrottled());
  EXPECT_EQ(m_loginDialogs, 1);

  // A cancelled dialog is not shown again by the next request at once.
  Session_Logout();
  m_dialogLogsIn = false;
  m_wallClock += 6;
  EXPECT_FALSE(Session_EnsureLoggedIn());
  EXPECT_FALSE(Session_EnsureLoggedIn());
  EXPECT_EQ(m_loginDialogs, 2);

  // Disabled filtering never starts one.
  Session_ClearLastLoginAction();
  CDisablement::SetDisabled();
  EXPECT_FALSE(Session_EnsureLoggedIn());
  EXPECT_EQ(m_loginDialogs, 2);
}

TEST_F(SessionLoginTest, TwoRequestsTogetherShowOneLoginDialog) {
  m_dialogMayEnd.Reset();
  std::atomic<int> loggedIn{0};
  std::thread first([&] { loggedIn += Session_StartSessionThrottled() ? 1 : 0; });
  ASSERT_EQ(m_dialogOpen.Wait(INFINITE), WAIT_OBJECT_0);
  std::thread second([&] { loggedIn += Session_StartSessionThrottled() ? 1 : 0; });
  m_dialogMayEnd.Set();
  first.join();
  second.join();
  EXPECT_EQ(loggedIn, 2);
  EXPECT_EQ(m_loginDialogs, 1);
  EXPECT_TRUE(Session_IsLoggedIn());
}

TEST_F(SessionLoginTest, ReloadKeepsTheUserWithoutANewNotice) {
  ASSERT_EQ(Session_Login(L"alice", L"alice-pass", true), 0);
  EXPECT_EQ(m_saveLoginFlag, true) << "the session's remember choice is the application's";
  EXPECT_EQ(m_timeNotices, 1) << "alice has a time bank";
  const auto requests = Logins();
  m_shown.clear();
  EXPECT_TRUE(Session_AutoLoginNow());
  EXPECT_EQ(Session_GetUserName(), L"alice");
  EXPECT_EQ(Logins(), requests + 1) << "logged in again at the service";
  EXPECT_EQ(m_timeNotices, 1);
  EXPECT_EQ(m_autoLoginDone, (std::vector<bool>{false, true}));
  // The tray never hears "logging in" outside the reload, and ends on
  // "filtering" (which also makes the filters take her new rules).
  EXPECT_EQ(m_shown, (std::vector<std::string>{"reload runs", "state 1", "state 2", "reload done"}));

  // While filtering is off the session stays as it is.
  CDisablement::SetDisabled();
  EXPECT_TRUE(Session_AutoLoginNow());
  EXPECT_EQ(Logins(), requests + 1);
  CDisablement().Enable();
  EXPECT_FALSE(Session_IsLoggedIn()) << "switching filtering on logs out";

  // A reload that the service refuses leaves no session, and says why.
  ASSERT_EQ(Session_Login(L"alice", L"alice-pass", false), 0);
  EXPECT_EQ(m_saveLoginFlag, false);
  Sql("UPDATE members SET password = 'changed' WHERE name = 'alice'");
  m_failures.clear();
  m_shown.clear();
  EXPECT_FALSE(Session_AutoLoginNow());
  EXPECT_FALSE(Session_IsLoggedIn());
  EXPECT_EQ(m_failures, (std::vector<FailureShown>{{0, L"100", false}}));
  EXPECT_EQ(m_shown, (std::vector<std::string>{"reload runs", "state 1", "state 0", "reload done"}));
  EXPECT_TRUE(Session_AutoLoginNow()) << "nothing to reload";
}

// A reply that says the installation is at its end of life posts the
// end-of-life notice with the reply's page, at each login; others none.
TEST_F(SessionLoginTest, AnEndOfLifeReplyPostsTheNoticeWithItsPage) {
  ASSERT_EQ(Session_Login(L"alice", L"alice-pass", false), 0);
  EXPECT_TRUE(m_endOfLifePages.empty());
  Session_Logout();
  Sql("UPDATE members SET login_fields = login_fields || "
      "'|showeolnotification|Y<BR>|eolurl|https://services.kinshield.net/eol.php<BR>' WHERE name = 'alice'");
  ASSERT_EQ(Session_Login(L"alice", L"alice-pass", false), 0);
  EXPECT_EQ(m_endOfLifePages, std::vector<std::wstring>{L"https://services.kinshield.net/eol.php"});
}

}  // namespace
}  // namespace client::settings
