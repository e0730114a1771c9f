#include "client/settings/session_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/server/testing/server_test_support.h"
#include "client/settings/session_facade.h"
#include "client/settings/user_filter_settings.h"

namespace client::settings {
namespace {

// What the user sees, by seconds after login.
struct Seen {
  std::uint32_t elapsed;
  std::wstring what;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.elapsed << ":" << std::string(s.what.begin(), s.what.end());
}

class SessionTimeTest : public server::testing::StandInFixture {
 protected:
  static constexpr std::uint32_t kLogin = 1'000'000;

  void SetUp() override {
    StandInFixture::SetUp();
    SessionHooks hooks;
    hooks.clientClock = [this] { return m_clock; };
    hooks.syncClientClock = [this] { ++m_syncs; };
    hooks.showNote = [this](const std::wstring&, const std::wstring& text) {
      m_seen.push_back({m_clock - kLogin, text});
    };
    hooks.showTimeRemaining = [this](std::uint32_t seconds) {
      m_seen.push_back({m_clock - kLogin, L"remaining " + std::to_wstring(seconds)});
    };
    hooks.dropCategorisation = [this] { ++m_drops; };
    SetSessionHooks(hooks);
  }

  void TearDown() override {
    Session_Logout();
    FreeFilterSettings();
    SetSessionHooks({});
    StandInFixture::TearDown();
  }

  void AddMember(const std::string& name, std::int64_t secondsLeft, const std::string& fields) {
    Sql("INSERT INTO members(name, account, password, seconds_left, login_fields) VALUES ('" + name +
        "', 'parent', 'pw', " + std::to_string(secondsLeft) + ", '" + fields + "')");
  }

  // Logs in at kLogin and runs the 30-second time-limit check until the user
  // is logged out or `until` seconds have passed.
  void RunChecks(const std::wstring& user, std::uint32_t until) {
    m_clock = kLogin;
    ASSERT_EQ(Session_Login(user, L"pw", false), 0);
    while (Session_IsLoggedIn() && m_clock - kLogin < until) {
      m_clock += 30;
      Session_RunTimeLimitCheck();
    }
  }

  std::int64_t SecondsLeftAtService(const std::string& name) {
    return std::stoll(m_store.Column("SELECT seconds_left FROM members WHERE name = '" + name + "'").at(0));
  }

  std::uint32_t m_clock = kLogin;
  std::vector<Seen> m_seen;
  int m_drops = 0;
  int m_syncs = 0;
};

TEST_F(SessionTimeTest, TimeLimitWarnsTwiceAndLogsOutAtTheLimit) {
  AddMember("tina", 473040000, "|tcexpire|60<BR>|timebank|-1<BR>|tcpingdelay|300<BR>");
  RunChecks(L"tina", 4000);
  EXPECT_EQ(m_syncs, 1) << "the clock is set from the service at login";
  EXPECT_FALSE(Session_IsLoggedIn());
  EXPECT_EQ(m_seen, (std::vector<Seen>{{0, L"remaining 3600"},
                                       {2970, L"remaining 600"},
                                       {3270, L"remaining 300"},
                                       {3600, TimeNoteText(701)}}));
  EXPECT_TRUE(GetPendingTimeUsage().empty()) << "no time bank, nothing to report";
}

TEST_F(SessionTimeTest, TheBankFollowsTheServiceAndEndsTheSession) {
  AddMember("tom", 1200, "|timebank|1200<BR>|tcexpire|0<BR>|tcpingdelay|300<BR>");
  RunChecks(L"tom", 600);
  // Every accounting interval the used time went to the service.
  EXPECT_EQ(SecondsLeftAtService("tom"), 600);
  EXPECT_EQ(Session_GetRemainingSeconds(), 600u);
  // The parent adds ten minutes at the service; the next report brings them.
  Sql("UPDATE members SET seconds_left = seconds_left + 600 WHERE name = 'tom'");
  while (Session_IsLoggedIn()) {
    m_clock += 30;
    Session_RunTimeLimitCheck();
  }
  // The 5-minute warning came before the report at 900 brought the added
  // time; each warning shows once a session.
  EXPECT_EQ(m_seen, (std::vector<Seen>{{0, L"remaining 1200"},
                                       {570, L"remaining 600"},
                                       {870, L"remaining 300"},
                                       {1800, TimeNoteText(700)}}));
  EXPECT_EQ(SecondsLeftAtService("tom"), 0) << "the ending session accounted its last minutes";
  EXPECT_TRUE(GetPendingTimeUsage().empty());
}

TEST_F(SessionTimeTest, AnEmptyBankLogsOutAtTheFirstCheck) {
  AddMember("una", 0, "|timebank|0<BR>");
  RunChecks(L"una", 600);
  EXPECT_EQ(m_seen, (std::vector<Seen>{{0, L"remaining 0"}, {30, TimeNoteText(700)}}));
}

TEST_F(SessionTimeTest, UnreportedUsageWaitsForTheNextReport) {
  AddMember("vera", 3600, "|timebank|3600<BR>|tcpingdelay|300<BR>");
  RunChecks(L"vera", 300);
  EXPECT_EQ(SecondsLeftAtService("vera"), 3300);
  // The service stops answering: the usage stays pending and adds up.
  Sql("INSERT INTO scripted_replies(command, user, response, sid) VALUES('timebank', 'vera', '-1', 'right')");
  m_clock += 600;
  Session_RunTimeLimitCheck();
  Session_AccountTimeUsage();
  ASSERT_EQ(GetPendingTimeUsage().size(), 1u);
  EXPECT_EQ(GetPendingTimeUsage()[0].second, 600);
  Sql("DELETE FROM scripted_replies");
  m_clock += 30;
  Session_AccountTimeUsage();
  EXPECT_TRUE(GetPendingTimeUsage().empty());
  EXPECT_EQ(SecondsLeftAtService("vera"), 3600 - 930);
}

TEST_F(SessionTimeTest, IdleUserIsLoggedOutAndTheCategorisationDropped) {
  AddMember("ida", 473040000, "|timebank|-1<BR>");
  m_clock = kLogin;
  ASSERT_EQ(Session_Login(L"ida", L"pw", false), 0);
  struct {
    std::uint32_t idle;
    int drops;
    bool loggedIn;
  } steps[] = {{300, 0, true}, {301, 1, true}, {900, 2, true}, {901, 2, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.idle);
    m_clock = kLogin + step.idle;
    Session_RunIdleCheck();
    EXPECT_EQ(m_drops, step.drops);
    EXPECT_EQ(Session_IsLoggedIn(), step.loggedIn);
  }
  EXPECT_TRUE(m_seen.empty()) << "an idle logout shows no note";

  // A request counts as activity.
  m_clock = kLogin;
  ASSERT_EQ(Session_Login(L"ida", L"pw", false), 0);
  m_clock += 800;
  Session_MarkActivity();
  m_clock += 800;
  Session_RunIdleCheck();
  EXPECT_TRUE(Session_IsLoggedIn());
}

TEST(IdleTimeTest, SettingInMinutes) {
  const struct {
    std::uint32_t minutes;
    std::int64_t seconds;
  } cases[] = {{0, 900}, {1, 310}, {5, 310}, {6, 360}, {15, 900}, {1440, 86400}, {100000, 86400}};
  for (const auto& c : cases) EXPECT_EQ(IdleTimeSecondsFromMinutes(c.minutes), c.seconds) << c.minutes;
}

}  // namespace
}  // namespace client::settings
