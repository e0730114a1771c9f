#include "client/settings/session_facade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/server/testing/server_test_support.h"
#include "client/settings/alert_settings.h"
#include "client/settings/data_folder.h"
#include "client/settings/testing/anna_session.h"
#include "client/settings/testing/settings_test_support.h"
#include "client/settings/testing/core_admin_road.h"
#include "client/settings/usage_log_hooks.h"
#include "client/settings/user_filter_settings.h"

namespace client::settings {
namespace {

class SessionFacadeTest : public testing::AnnaSessionFixture {
 protected:
  testing::CoreAdminRoad m_core;

  // The usage log's hooks note each decision handed to them in m_logged.
  void SetUp() override {
    AnnaSessionFixture::SetUp();
    UsageLogHooks hooks;
    const auto flag = [](bool blocked) { return blocked ? L" blocked" : L" allowed"; };
    hooks.logProgram = [this, flag](const std::wstring& program, const std::wstring& description, bool blocked) {
      m_logged.push_back(L"program " + program + L"|" + description + flag(blocked));
    };
    hooks.logProtocol = [this, flag](const std::wstring& name, bool blocked) {
      m_logged.push_back(L"protocol " + name + flag(blocked));
    };
    hooks.logEmailCorrespondent = [this, flag](const std::wstring& address, bool inbound, bool blocked) {
      m_logged.push_back(L"mail " + address + (inbound ? L" in" : L" out") + flag(blocked));
    };
    SetUsageLogHooks(hooks);
  }
  void TearDown() override {
    SetUsageLogHooks({});
    AnnaSessionFixture::TearDown();
  }

  std::vector<std::wstring> m_logged;

  // The reply words of the request protocol for each question.
  struct Question {
    const char* name;
    std::function<bool()> ask;
    bool blocks;
  };
  static std::vector<Question> Questions() {
    return {
        {"AB: a program only anna's profile blocks", [] { return Session_CheckProgram(L"80,GAME.exe", L"Game"); }, true},
        {"AB: a program blocked for everyone", [] { return Session_CheckProgram(L"80,all.exe", L"All"); }, true},
        {"AB: an unlisted program", [] { return Session_CheckProgram(L"80,fine.exe", L"Fine"); }, false},
        {"AF: anna's blocked protocol", [] { return Session_CheckProtocol(L" 47"); }, true},
        {"AF: ben's blocked protocol", [] { return Session_CheckProtocol(L"50"); }, true},
        {"AF: an unlisted protocol", [] { return Session_CheckProtocol(L"99"); }, false},
        {"EM:? control applies", [] { return Session_GetEmailControlState(); }, true},
        {"EM:ACC own account", [] { return Session_IsBlockedEmailAccount(L"anna@mail.example"); }, true},
        {"EM:MSG approved correspondent",
         [] { return Session_CheckEmailCorrespondent(L"Grandma <grandma@family.example>", true); }, true},
        {"EM:MSG lookalike", [] { return Session_CheckEmailCorrespondent(L"<grandma@family.example.evil.net>", false); },
         true},
    };
  }
};

TEST_F(SessionFacadeTest, AnswersForAnnaAndTheDefaultProfileAfterLogout) {
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  ASSERT_TRUE(Session_IsLoggedIn());
  EXPECT_EQ(Session_GetUserName(), L"anna");
  const auto requests = m_store.Requests().size();
  EXPECT_EQ(Session_Login(L"ben", L"ben-pass", false), 0) << "a second login replaces nothing";
  EXPECT_EQ(Session_GetUserName(), L"anna");
  EXPECT_EQ(m_store.Requests().size(), requests) << "and asks nothing of the web service";

  // Logged in: the default profile first, anna's own for what it leaves open.
  const bool annaBlocks[] = {true, true, false, true, false, false, true, false, false, true};
  // Logged out: what the default profile leaves undecided is blocked.
  const bool defaultBlocks[] = {true, true, false, true, true, false, true, true, true, true};
  const auto questions = Questions();
  for (size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(questions[i].ask(), annaBlocks[i]) << "anna: " << questions[i].name;
  }
  const struct {
    const wchar_t* url;
    int anna;
  } urls[] = {
      {L"http://www.anna.example/x", LWB_Allow_Override},
      {L"http://everyone.example", LWB_Allow_OverrideGlobal},
      {L"https://BLOCKED.example/", LWB_Block_Override},
      {L"http://noone.example", LWB_Block_OverrideGlobal},
      {L"http://kids.example", LWB_Allow_Override},
      {L"http://notblocked.example", LWB_Allow},
  };
  for (const auto& u : urls) {
    std::wstring extra;
    EXPECT_EQ(Session_CheckSite(u.url, extra), u.anna) << "anna";
  }
  EXPECT_EQ(Session_GetBadWordList(), L"poker\u00FFcasino\u00FFDarn\u00FFSexWord\u00FF");
  EXPECT_TRUE(Session_IsBadWord(L"Poker"));
  EXPECT_EQ(Session_GetPacketRules(), L"2 47 1 2 3 47 4 5 ");

  Session_Logout();
  EXPECT_FALSE(Session_IsLoggedIn());
  EXPECT_EQ(Session_GetUserName(), L"*");
  for (size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(questions[i].ask(), defaultBlocks[i]) << "default: " << questions[i].name;
  }
  for (const auto& u : urls) {
    std::wstring extra;
    EXPECT_EQ(Session_CheckSite(u.url, extra), LWB_Block_NotLoggedIn) << "default";
  }
  EXPECT_TRUE(Session_IsBadWord(L"casino")) << "the default profile's own keyword";
  EXPECT_FALSE(Session_IsBadWord(L"poker"));
}

// The session's own decisions go to the usage log, which sits above the
// settings, through its hooks: every verdict once, with what its record
// needs; an account question logs nothing.
TEST_F(SessionFacadeTest, DecisionsAreHandedToTheUsageLogAndNotesNameTheRule) {
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  m_logged.clear();
  EXPECT_FALSE(Session_CheckProgram(L"80,fine.exe", L"Fine"));
  EXPECT_TRUE(Session_CheckProgram(L"80,game.exe", L""));
  EXPECT_TRUE(Session_CheckProtocol(L" 47"));
  EXPECT_TRUE(Session_CheckEmailCorrespondent(L"Someone <x@else.example>", true));
  EXPECT_TRUE(Session_CheckEmailCorrespondent(L"x@else.example", false));
  EXPECT_TRUE(Session_IsBlockedEmailAccount(L"other@mail.example"));
  const std::vector<std::wstring> expected = {
      L"program 80,fine.exe|Fine allowed",
      L"program 80,game.exe| blocked",
      L"protocol GRE blocked",
      L"mail x@else.example in blocked",
      L"mail UNKNOWN out blocked",
  };
  EXPECT_EQ(m_logged, expected);
  ASSERT_GE(m_notes.size(), 1u);
  EXPECT_NE(m_notes[0].find(L"anna's game"), std::wstring::npos) << "the rule's note names the program";
}

// A URL part that notes, for each decision, which profile decided and the
// title of the looked-up page it was handed ("-" when none).
class NotingUrlPolicy : public UrlPolicy {
 public:
  NotingUrlPolicy(bool hasUser, std::shared_ptr<std::vector<std::wstring>> seen)
      : m_hasUser(hasUser), m_seen(std::move(seen)) {}
  int CheckSite(const std::wstring& url, std::wstring&, const VideoPageChecks& videoPages, PageCategories*) override {
    const VideoPageCheck* page = videoPages.Find(url);
    m_seen->push_back((m_hasUser ? L"user: " : L"default: ") + (page ? page->title : L"-"));
    return m_hasUser ? LWB_Allow : LWB_Block_NotLoggedIn;
  }

 private:
  bool m_hasUser;
  std::shared_ptr<std::vector<std::wstring>> m_seen;
};

// The video site's look-up waits on the network, so it runs before the
// session lock is taken: while it waits, another thread takes the lock. What
// it found reaches the default profile's decision and, after that answers
// "not logged in", the user's.
TEST_F(SessionFacadeTest, VideoPagesAreLookedUpWithoutTheSessionLock) {
  const auto seen = std::make_shared<std::vector<std::wstring>>();
  SetUrlPolicyFactory([seen](const common::fieldtext::PrefsText* prefs) -> std::unique_ptr<UrlPolicy> {
    return std::make_unique<NotingUrlPolicy>(prefs != nullptr, seen);
  });
  struct FactoryReset {
    ~FactoryReset() { SetUrlPolicyFactory({}); }
  } factoryReset;
  ResetDefaultFilterSettings();
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);

  const std::wstring url = L"http://www.youtube.com/watch?v=cleanVid01";
  int lookUps = 0;
  std::promise<void> taken;
  std::thread other;
  bool lockTakenMeanwhile = false;
  const VideoPageLookUp lookUp = [&](const std::wstring& asked) {
    ++lookUps;
    other = std::thread([&taken] {
      SessionLock lock;
      lock.Acquire();
      taken.set_value();
    });
    // Held by this thread, the lock would keep the other one waiting until
    // the decision is over; the bound only ends that failure.
    lockTakenMeanwhile = taken.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    VideoPageChecks pages;
    pages.Add({asked, false, L"Looked up", L"", L""});
    return pages;
  };
  std::wstring extra;
  EXPECT_EQ(Session_CheckSite(url, extra, lookUp), LWB_Allow);
  if (other.joinable()) other.join();
  EXPECT_EQ(lookUps, 1);
  EXPECT_TRUE(lockTakenMeanwhile);
  EXPECT_EQ(*seen, (std::vector<std::wstring>{L"default: Looked up", L"user: Looked up"}));

  // Disabled filtering answers at once and looks nothing up.
  m_disabled = true;
  EXPECT_EQ(Session_CheckSite(url, extra, lookUp), LWB_Allow);
  EXPECT_EQ(lookUps, 1);
}

// A URL part that needs the page's categories: blocks category bit 0,
// notes each round it decided (and with which answer).
class CategoryWantingPolicy : public UrlPolicy {
 public:
  CategoryWantingPolicy(bool hasUser, std::shared_ptr<std::vector<std::wstring>> rounds)
      : m_hasUser(hasUser), m_rounds(std::move(rounds)) {}
  int CheckSite(const std::wstring& url, std::wstring&, const VideoPageChecks&, PageCategories* categories) override {
    if (!m_hasUser) return LWB_Block_NotLoggedIn;
    std::uint64_t mask = 0;
    switch (categories ? categories->Find(url, mask) : PageCategories::State::Failed) {
      case PageCategories::State::NotAsked:
        categories->Want(url);
        m_rounds->push_back(L"wanted");
        return LWB_Block_Uncategorized;
      case PageCategories::State::Failed:
        m_rounds->push_back(L"failed");
        return LWB_Block_Uncategorized;
      case PageCategories::State::Known:
        m_rounds->push_back(L"mask " + std::to_wstring(mask));
        return (mask & 1) ? LWB_Block_Category : LWB_Allow;
    }
    return LWB_Block_Uncategorized;
  }

 private:
  bool m_hasUser;
  std::shared_ptr<std::vector<std::wstring>> m_rounds;
};

// The categorisation server may take its time: the decision asks it with no
// session lock held, so every other question of the member (here another
// thread's, which takes the lock) is answered meanwhile, and the decision
// then runs again with the answer. A page that could not be categorised is
// decided as such, not as "no category".
TEST_F(SessionFacadeTest, PagesAreCategorisedWithoutTheSessionLock) {
  const auto rounds = std::make_shared<std::vector<std::wstring>>();
  SetUrlPolicyFactory([rounds](const common::fieldtext::PrefsText* prefs) -> std::unique_ptr<UrlPolicy> {
    return std::make_unique<CategoryWantingPolicy>(prefs != nullptr, rounds);
  });
  struct FactoryReset {
    ~FactoryReset() { SetUrlPolicyFactory({}); }
  } factoryReset;
  ResetDefaultFilterSettings();
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);

  const std::wstring url = L"http://casino.example/";
  std::vector<std::wstring> asked;
  bool lockTakenMeanwhile = false;
  const PageCategorizer categorize = [&](const std::wstring& page) -> std::optional<std::uint64_t> {
    asked.push_back(page);
    std::promise<void> taken;
    std::thread other([&taken] {
      // Another question of the member, as the core's other threads ask.
      EXPECT_FALSE(Session_CheckProgram(L"80,fine.exe", L"Fine"));
      taken.set_value();
    });
    lockTakenMeanwhile = taken.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    other.join();
    if (page == L"http://unreachable.example/") return std::nullopt;
    return 1;
  };
  std::wstring extra;
  EXPECT_EQ(Session_CheckSite(url, extra, {}, categorize), LWB_Block_Category);
  EXPECT_TRUE(lockTakenMeanwhile);
  EXPECT_EQ(asked, std::vector<std::wstring>{url});
  EXPECT_EQ(*rounds, (std::vector<std::wstring>{L"wanted", L"mask 1"}));

  rounds->clear();
  EXPECT_EQ(Session_CheckSite(L"http://unreachable.example/", extra, {}, categorize), LWB_Block_Uncategorized);
  EXPECT_EQ(*rounds, (std::vector<std::wstring>{L"wanted", L"failed"}));
}

// A site blocked on the spot: while the web service holds the block, and
// while it holds the login of the reload that follows it, the member's other
// questions are answered (both are sent with no lock held); once the service
// has taken the block, her rules are fetched again and the site is blocked
// from her next request. A logout while either was out is not undone by the
// reload.
TEST_F(SessionFacadeTest, ASiteBlockedOnTheSpotKeepsNoQuestionWaitingAndAppliesAtOnce) {
  std::mutex gate;
  std::condition_variable changed;
  std::string held;  // the command the service holds next; empty: none
  bool arrived = false;
  bool released = false;
  m_beforeCommand = [&](const std::string& command) {
    std::unique_lock hold(gate);
    if (held.empty() || command != held) return;
    held.clear();
    arrived = true;
    changed.notify_all();
    changed.wait(hold, [&] { return released; });
  };
  StartService(false);
  PointAt(m_service->port());
  const auto release = [&] {
    std::lock_guard hold(gate);
    held.clear();
    released = true;
    changed.notify_all();
  };

  const struct {
    const char* name;
    const char* site;
    const char* held;
    bool logoutMeanwhile;
  } cases[] = {{"the block held, still logged in", "late.example", "blocksite", false},
               {"the block held, logged out meanwhile", "later.example", "blocksite", true},
               {"the reload's login held, still logged in", "latest.example", "login", false},
               {"the reload's login held, logged out meanwhile", "last.example", "login", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
    {
      std::lock_guard hold(gate);
      held = c.held;
      arrived = released = false;
    }
    const std::wstring site(c.site, c.site + std::strlen(c.site));
    const std::wstring url = L"http://" + site + L"/";
    std::wstring extra;
    EXPECT_EQ(Session_CheckSite(url, extra), LWB_Allow);

    std::future<bool> blocked = std::async(std::launch::async, [&] { return Session_AddBlockSite(site, false); });
    // Whatever fails below, the service lets the command go before the
    // future waits for it.
    struct Release {
      std::function<void()> release;
      ~Release() { release(); }
    } releaseAtEnd{release};
    {
      std::unique_lock hold(gate);
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(120), [&] { return arrived; }));
    }
    // Another thread's questions, while the service still holds the command.
    std::future<std::pair<bool, int>> other = std::async(std::launch::async, [&] {
      std::wstring otherExtra;
      return std::make_pair(Session_IsBadWord(L"poker"), Session_CheckSite(url, otherExtra));
    });
    const bool answeredMeanwhile = other.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    // (With the lock held across the command, a logout would wait for it
    // forever.)
    if (c.logoutMeanwhile && answeredMeanwhile) Session_Logout();
    release();
    EXPECT_TRUE(answeredMeanwhile) << "a settings question waited on the web service";
    EXPECT_EQ(other.get(), std::make_pair(true, static_cast<int>(LWB_Allow)));
    EXPECT_TRUE(blocked.get());

    EXPECT_EQ(m_store.Column("SELECT value FROM overrides WHERE kind = 'blocksite' AND member = 'anna' AND value = '" +
                             std::string(c.site) + "'").size(), 1u);
    if (c.logoutMeanwhile) {
      EXPECT_FALSE(Session_IsLoggedIn()) << "the fetch after the block logged the member in again";
    } else {
      ASSERT_TRUE(Session_IsLoggedIn());
      EXPECT_EQ(Session_CheckSite(url, extra), LWB_Block_Override) << "the block applies to the next request";
    }
    Session_Logout();
  }
  // Nobody logged in: nothing is sent.
  const std::size_t requests = m_store.Requests().size();
  EXPECT_FALSE(Session_AddBlockSite(L"nobody.example", false));
  EXPECT_EQ(m_store.Requests().size(), requests);
}

TEST_F(SessionFacadeTest, DisabledFilteringAllowsEverythingProtocolsIncluded) {
  m_disabled = true;
  std::wstring extra;
  EXPECT_EQ(Session_CheckSite(L"http://blocked.example", extra), LWB_Allow);
  EXPECT_FALSE(Session_CheckProgram(L"80,all.exe", L"All"));
  EXPECT_FALSE(Session_CheckProtocol(L"47"));
  EXPECT_FALSE(Session_GetEmailControlState());
  EXPECT_TRUE(m_logged.empty());
  // A login while disabled sends nothing and holds only the typed credentials.
  const auto before = m_store.Requests().size();
  ASSERT_EQ(Session_Login(L"anna", L"typed", true), 0);
  EXPECT_EQ(m_store.Requests().size(), before);
  EXPECT_EQ(Session_GetPassword(), L"typed");
}

// Usage-log switches the profile cannot take fail the login cleanly: no
// session and the failure recorded.
TEST_F(SessionFacadeTest, MalformedUsageLogSwitchesFailTheLogin) {
  for (const char* fields : {"|logging|YYY<BR>", "|logmask|0101<BR>"}) {
    SCOPED_TRACE(fields);
    // The member's own fields come before the defaults the service adds.
    Sql(std::string("UPDATE members SET login_fields = '") + fields + "' || " + testing::SqlText(testing::kAnnaReply) +
        " WHERE name = 'anna'");
    EXPECT_EQ(Session_Login(L"anna", L"anna-pass", false), 1);
    EXPECT_FALSE(Session_IsLoggedIn());
    const auto failure = Session_GetLastLoginFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->GetKind(), 5);
    EXPECT_EQ(Session_GetUserName(), L"*");
  }
}

TEST_F(SessionFacadeTest, SessionValuesAndRegistry) {
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  {
    SessionLock lock;
    const auto session = lock.Acquire();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetTimeLimit(), kNoTimeLimit);
    EXPECT_EQ(session->GetTimeBank(), kNoTimeLimit);
    EXPECT_EQ(session->GetEmailReportFrequency(), 2);
    EXPECT_EQ(session->GetLoginClock(), m_clock);
    // A logout from inside a session call leaves the object in use intact.
    Session_Logout();
    EXPECT_EQ(session->GetUserName(), L"anna");
  }
  EXPECT_FALSE(Session_IsLoggedIn());
  SessionLock after;
  EXPECT_EQ(after.Acquire(), nullptr);

  const auto stored = [](const wchar_t* name) {
    return server::ReadRegString(HKEY_LOCAL_MACHINE, server::kSettingsKey, name, L"<none>");
  };
  EXPECT_EQ(stored(L"LastAdminUser"), L"parent");
  EXPECT_EQ(stored(L"HelpID").size(), 32u);
  EXPECT_EQ(stored(L"Culture"), L"en-GB");

  // A reply without an administrator digest leaves HelpID alone.
  server::direct::DeleteValue(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"HelpID");
  Sql("UPDATE members SET login_fields = '|user|anna<BR>' WHERE name = 'anna'");
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  EXPECT_EQ(stored(L"HelpID"), L"<none>");
}

TEST_F(SessionFacadeTest, TimersCountAsStartedOnlyWhenTheyStarted) {
  ASSERT_FALSE(AreSessionTimersStarted());
  SessionHooks hooks;
  int starts = 0;
  bool startWorks = false;
  hooks.startSessionTimers = [&] {
    ++starts;
    return startWorks;
  };
  SetSessionHooks(hooks);
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  EXPECT_FALSE(AreSessionTimersStarted()) << "a failed start is tried again by the next session";
  Session_Logout();
  startWorks = true;
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  EXPECT_TRUE(AreSessionTimersStarted());
  Session_Logout();
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  EXPECT_EQ(starts, 2) << "once they run they are not started again";
}

TEST_F(SessionFacadeTest, ShortUserName) {
  EXPECT_EQ(Session_GetShortUserName(10), L"*");
  Sql("INSERT INTO members(name, account, password, prefs, login_fields) VALUES ('annabellelee', 'parent', 'p', '', "
      "'|user|annabellelee<BR>')");
  ASSERT_EQ(Session_Login(L"annabellelee", L"p", false), 0);
  EXPECT_EQ(Session_GetShortUserName(10), L"annabel...");
  EXPECT_EQ(Session_GetShortUserName(12), L"annabellelee");
}

TEST_F(SessionFacadeTest, UsageAlertsCountDistinctSitesInTheWindow) {
  ASSERT_EQ(Session_Login(L"anna", L"anna-pass", false), 0);
  const auto alerts = [&] { return m_store.Column("SELECT text FROM alerts WHERE kind = 'usage' ORDER BY rowid"); };
  const std::uint32_t matching = 1u << 3;
  const struct {
    const char* step;
    std::uint32_t minute;
    const wchar_t* site;
    std::uint32_t low, high;
    size_t alertsSoFar;
  } steps[] = {
      {"A", 0, L"a.example", matching, 0, 0},
      {"B", 1, L"b.example", matching, 0, 0},
      {"A again, other case", 2, L"A.EXAMPLE", matching, 0, 0},
      {"not a chosen category", 3, L"x.example", 1u << 4, 0, 0},
      {"C reaches three", 4, L"c.example", matching, 0, 1},
      {"D", 5, L"d.example", matching, 0, 1},
      {"E", 6, L"e.example", matching, 0, 1},
      {"F, after D left the window", 16, L"f.example", matching, 0, 1},
  };
  for (const auto& s : steps) {
    m_clock = 1000000 + s.minute * 60;
    Session_CheckAlert(s.site, s.low, s.high);
    EXPECT_EQ(alerts().size(), s.alertsSoFar) << s.step;
  }
  ASSERT_FALSE(alerts().empty());
  EXPECT_EQ(alerts()[0], "a.example\r\nb.example\r\nc.example\r\n");
}

}  // namespace
}  // namespace client::settings
