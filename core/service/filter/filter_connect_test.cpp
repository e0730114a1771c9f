#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/service/filter/testing/filter_test_support.h"
#include "core/service/helpers/core_settings.h"
#include "core/service/sslsite/search_engine_hosts.h"
#include "platform/registry/reg_key.h"

namespace core::service {
namespace {

using testing::Exact;
using testing::FilterTest;
using testing::Outcome;
using testing::Prefix;

constexpr wchar_t kFirefox[] = L"/usr/bin/firefox";

TEST_F(FilterTest, ApplicationBlockAsksAndRecordsTheBlock) {
  struct Case {
    const char* what;
    std::wstring app;
    std::uint64_t flags;
    std::vector<testing::Rule> rules;
    NetAction verdict;
    std::size_t reports;  // "AR:" questions
    std::size_t asks;     // "AB:" questions
  } cases[] = {
      {"allowed", kFirefox, 0, {Prefix(L"AB:", L"AB:N")}, NetAction_Allow, 1, 1},
      {"blocked", kFirefox, 0, {Prefix(L"AB:", L"AB:Y")}, NetAction_BlockAndReset, 1, 1},
      {"no answer blocks", kFirefox, 0, {Prefix(L"AB:", L"", Outcome::NoAnswer)}, NetAction_BlockAndReset, 1, 1},
      {"client not reached blocks", kFirefox, 0, {Prefix(L"AB:", L"", Outcome::NotReached)},
       NetAction_BlockAndReset, 1, 1},
      {"Windows path", L"C:\\Program Files\\Web\\browser.exe", 0, {Prefix(L"AB:", L"AB:Y")},
       NetAction_BlockAndReset, 1, 1},
      {"bare name: no question", L"firefox", 0, {Prefix(L"AB:", L"AB:Y")}, NetAction_Allow, 0, 0},
      {"switched off: no question", kFirefox, FilterFeature_AppBlock, {Prefix(L"AB:", L"AB:Y")}, NetAction_Allow, 0,
       0},
  };
  for (const auto& c : cases) {
    MakeFilter(LoggedInRules(c.rules));
    m_filter->SetFeatureFlags(c.flags);
    const auto record = Record(9, L"93.184.216.34", 8080, c.app);
    EXPECT_EQ(m_filter->ConnectOutbound(*record), c.verdict) << c.what;
    EXPECT_EQ(Asked(L"AR:"), c.reports) << c.what;
    EXPECT_EQ(Asked(L"AB:"), c.asks) << c.what;
    if (c.verdict == NetAction_BlockAndReset) {
      EXPECT_EQ(record->m_action, NetAction_BlockAndReset) << c.what;
      EXPECT_EQ(record->m_type, CR_WebRequest) << c.what;
      EXPECT_EQ(record->RedirectStream(), "93.184.216.34") << c.what;
      EXPECT_EQ(record->m_redirectPort, 8080) << c.what;
      EXPECT_EQ(record->Reason(), "appblock") << c.what;
    }
  }
  MakeFilter(LoggedInRules());
  m_filter->ConnectOutbound(*Record(77, L"1.2.3.4", 8080, L"/opt/web/browser"));
  const auto questions = m_client->Questions();
  EXPECT_NE(std::find(questions.begin(), questions.end(), L"AR:browser\u00FF/opt/web/browser\u00FF8080"),
            questions.end());
  EXPECT_NE(std::find(questions.begin(), questions.end(), L"AB:8080,browser\u00F0browser\u00F077"), questions.end());
}

// The program report's answer is never read, so nobody waits for it: the
// connect decision is made while the report is still unanswered.
TEST_F(FilterTest, TheProgramReportIsNotWaitedFor) {
  MakeFilter(LoggedInRules({Prefix(L"AB:", L"AB:Y")}));
  m_client->HoldAnswersWithoutWait(true);
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(9, L"93.184.216.34", 8080)), NetAction_BlockAndReset);
  EXPECT_EQ(m_client->HeldCount(), 1u);
  EXPECT_EQ(Asked(L"AR:"), 1u);
  EXPECT_TRUE(m_client->AnswerOldestHeld());
}

// The connect decision on a loop: what it asks there, where it has to leave
// the loop, and that it decides as the waited decision of the same case.
TEST_F(FilterTest, AConnectOnTheLoopLeavesItOnlyWhereItWaits) {
  struct Case {
    const char* what;
    std::vector<testing::Rule> rules;
    std::uint16_t port;
    std::wstring app;
    std::uint64_t flags;
    bool knowState;  // the client's state asked before
    bool moves;      // the decision leaves the loop
    bool asksProgram;
    NetAction verdict;  // as the waited decision gives it
  } cases[] = {
      {"allowed program", {}, 8080, kFirefox, 0, true, false, true, NetAction_Allow},
      {"blocked program", {Prefix(L"AB:", L"AB:Y")}, 80, kFirefox, 0, true, false, true, NetAction_BlockAndReset},
      {"client gone", {Prefix(L"AB:", L"", Outcome::NotReached)}, 80, kFirefox, 0, true, false, true,
       NetAction_BlockAndReset},
      {"bare name", {}, 80, L"firefox", 0, true, false, false, NetAction_Allow},
      {"application blocking off", {}, 80, kFirefox, FilterFeature_AppBlock, true, false, false, NetAction_Allow},
      {"SSL site check asks", {}, 443, kFirefox, 0, true, true, true, NetAction_Allow},
      {"SSL site check off", {}, 443, kFirefox, FilterFeature_SSLSiteCheck, true, false, true, NetAction_Allow},
      {"state not known", {}, 80, kFirefox, 0, false, true, true, NetAction_Allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFilter(LoggedInRules(c.rules));
    m_filter->SetFeatureFlags(c.flags);
    if (c.knowState) {
      m_filter->Lists().RefreshUserData();
      m_filter->Client().GetClientState();
    }
    m_client->ClearQuestions();
    const auto record = Record(9, L"93.184.216.34", c.port, c.app);
    testing::HeldMover mover;
    const std::wstring user = testing::kUserSid;
    DecisionRoad road(&mover, &user, nullptr);
    std::optional<NetAction> verdict;
    testing::StartOnLoop(m_filter->Connect(*record, true, road), verdict);
    EXPECT_EQ(mover.Held(), c.moves ? 1u : 0u);
    EXPECT_EQ(verdict.has_value(), !c.moves);
    // Only the state question waits; it is asked off the loop.
    EXPECT_EQ(Asked(L"PX:getclientstate"), 0u);
    mover.RunAll();
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(Asked(L"AB:"), c.asksProgram ? 1u : 0u);
    EXPECT_EQ(Asked(L"PX:getclientstate"), c.knowState ? 0u : 1u);
    if (c.verdict == NetAction_BlockAndReset) {
      EXPECT_EQ(record->Reason(), "appblock");
    }
    EXPECT_EQ(m_filter->ConnectOutbound(*Record(10, L"93.184.216.34", c.port, c.app)), c.verdict);
  }
}

// A move off the loop that is refused (the worker's queue full, a stop)
// ends the decision there without waiting and without asking.
TEST_F(FilterTest, AConnectThatCannotLeaveTheLoopEndsWithoutWaiting) {
  MakeFilter(LoggedInRules());
  m_client->ClearQuestions();
  const auto record = Record(9, L"93.184.216.34", 80);
  testing::HeldMover mover;
  const std::wstring user = testing::kUserSid;
  DecisionRoad road(&mover, &user, nullptr);
  std::optional<NetAction> verdict;
  testing::StartOnLoop(m_filter->Connect(*record, true, road), verdict);
  ASSERT_EQ(mover.Held(), 1u);
  {
    const platform::LoopThreadScope loop;
    mover.RunAll(false);
  }
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(road.Stopped());
  EXPECT_EQ(Asked(L"PX:getclientstate"), 0u);
}

TEST_F(FilterTest, BlockedITunesTakesTheWholeProcessDown) {
  MakeFilter(LoggedInRules({Prefix(L"AB:", L"AB:Y")}));
  m_filter->ConnectOutbound(*Record(1, L"1.2.3.4", 80, L"C:\\Apps\\iTunes.exe", 4711));
  m_filter->ConnectOutbound(*Record(2, L"1.2.3.4", 80, L"/usr/bin/firefox", 4712));
  EXPECT_EQ(m_control->Blocked(), std::vector<std::uint64_t>{4711});
}

TEST_F(FilterTest, OnlyOutboundConnectsToPort443GetTheSSLSiteCheck) {
  MakeFilter(LoggedInRules({Exact(L"PX:categorizessl", L"PX:Y")}));
  EXPECT_EQ(m_filter->ConnectInbound(*Record(1, L"1.2.3.4", 443)), NetAction_Allow);
  EXPECT_EQ(Asked(L"AB:"), 1u);
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(2, L"1.2.3.4", 80)), NetAction_Allow);
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(3, L"1.2.3.4", 8443)), NetAction_Allow);
  EXPECT_EQ(Asked(L"PX:categorizessl"), 0u);
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(4, L"1.2.3.4", 443)), NetAction_Allow);
  EXPECT_EQ(Asked(L"PX:categorizessl"), 1u);
}

TEST_F(FilterTest, SSLSiteCheckAsksAboutTheCertificateName) {
  struct Case {
    const char* what;
    std::uint64_t flags;
    std::vector<testing::Rule> rules;
    NetAction verdict;
    std::wstring siteQuestion;  // empty: no site question
    std::string reason;
  } cases[] = {
      {"categorize says no", 0, {Exact(L"PX:categorizessl", L"PX:N")}, NetAction_Allow, L"", ""},
      {"allowed site", 0, {Exact(L"PX:categorizessl", L"PX:Y")}, NetAction_Allow,
       L"5\u00F0http://www.shop.test", ""},
      {"blocked site", 0, {Exact(L"PX:categorizessl", L"PX:Y"), Prefix(L"5\u00F0", L"Y cat&cat=9,#")},
       NetAction_BlockAndReset, L"5\u00F0http://www.shop.test", "cat&cat=9,"},
      {"categorize unanswered counts as yes, site unanswered blocks",
       0,
       {Exact(L"PX:categorizessl", L"", Outcome::NoAnswer), Prefix(L"5\u00F0", L"", Outcome::NoAnswer)},
       NetAction_BlockAndReset,
       L"5\u00F0http://www.shop.test",
       "norapp"},
      {"client not reached", 0, {Prefix(L"", L"", Outcome::NotReached)}, NetAction_BlockAndReset,
       L"5\u00F0http://www.shop.test", "nosapp"},
      {"address instead of name", FilterFeature_CertificateNames,
       {Exact(L"PX:categorizessl", L"PX:Y"), Prefix(L"5\u00F0", L"Y sgn#")}, NetAction_BlockAndReset,
       L"5\u00F0https://5.6.7.8:443", "sgn"},
      {"switched off", FilterFeature_SSLSiteCheck, {Exact(L"PX:categorizessl", L"PX:Y")}, NetAction_Allow, L"", ""},
  };
  for (const auto& c : cases) {
    // A client that cannot be reached at all: every question fails, so the
    // login gate lets filtering go on and application blocking blocks; the
    // SSL check is then seen with the application check switched off.
    MakeFilter(LoggedInRules(c.rules));
    SetCertificateName(L"5.6.7.8", L"www.shop.test");
    m_filter->SetFeatureFlags(c.flags | FilterFeature_AppBlock);
    const auto record = Record(5, L"5.6.7.8", 443);
    EXPECT_EQ(m_filter->ConnectOutbound(*record), c.verdict) << c.what;
    const auto questions = m_client->Questions();
    const bool askedSite =
        std::find(questions.begin(), questions.end(), c.siteQuestion) != questions.end();
    EXPECT_EQ(askedSite, !c.siteQuestion.empty()) << c.what;
    if (c.verdict == NetAction_BlockAndReset) {
      EXPECT_EQ(Asked(L"PX:notifysslblock"), 1u) << c.what;
      const std::string site(c.siteQuestion.begin() + 2, c.siteQuestion.end());
      EXPECT_EQ(record->RedirectStream(), DeniedAnswer(site, c.reason)) << c.what;
      EXPECT_EQ(record->m_redirectPort, 443) << c.what;
    }
  }
}

TEST_F(FilterTest, ConnectRedirectsOfEncryptedSearchAndMail) {
  {
    platform::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(kSSLSearchWebHostValue, L"search.test"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(kNoSSLSearchHostValue, L"127.0.0.1"), ERROR_SUCCESS);
  }
  struct Case {
    const char* what;
    std::wstring state;  // answer to "PX:getclientstate"
    std::uint16_t port;
    std::uint64_t flags;
    bool mailOn;
    NetAction verdict;
    std::int32_t type;
    std::wstring target;
    std::uint16_t targetPort;
  } cases[] = {
      {"encrypted search", L"65540", 443, 0, false, NetAction_Redirect, CR_SSLSearch, L"127.0.0.1", 443},
      {"search, not logged in", L"65537", 443, 0, false, NetAction_Allow, 0, L"", 0},
      {"search switched off", L"65540", 443, FilterFeature_SSLSearchRedirect, false, NetAction_Allow, 0, L"", 0},
      {"SMTP 587", L"65540", 587, 0, true, NetAction_Redirect, CR_MailProxyRedirect, L"127.0.0.1", 5600},
      {"SMTP 25", L"65540", 25, 0, true, NetAction_Redirect, CR_MailProxyRedirect, L"127.0.0.1", 5600},
      {"POP3 110", L"65540", 110, 0, true, NetAction_Redirect, CR_MailProxyRedirect, L"127.0.0.1", 5100},
      {"mail filtering off", L"65540", 110, 0, false, NetAction_Allow, 0, L"", 0},
      {"mail proxy switched off", L"65540", 110, FilterFeature_MailProxy, true, NetAction_Allow, 0, L"", 0},
      {"mail, not logged in", L"65539", 25, 0, true, NetAction_Allow, 0, L"", 0},
      {"other port", L"65540", 80, 0, true, NetAction_Allow, 0, L"", 0},
  };
  for (const auto& c : cases) {
    MakeFilter({Exact(L"PX:getclientstate", c.state), Exact(L"EM:?,", c.mailOn ? L"EM:Y" : L"EM:N")}, true);
    SetCertificateName(L"142.250.1.1", L"www.search.test");
    m_filter->SetFeatureFlags(c.flags);
    const auto record = Record(3, L"142.250.1.1", c.port);
    EXPECT_EQ(m_filter->ShouldRedirectConnection(*record), c.verdict) << c.what;
    if (c.verdict == NetAction_Redirect) {
      EXPECT_EQ(record->m_action, NetAction_Redirect) << c.what;
      EXPECT_EQ(record->m_type, c.type) << c.what;
      EXPECT_EQ(record->RedirectAddress(), c.target) << c.what;
      EXPECT_EQ(record->m_redirectPort, c.targetPort) << c.what;
      const bool mail = c.type == CR_MailProxyRedirect;
      EXPECT_EQ(record->m_keepForMailProxy.load(), mail) << c.what;
      EXPECT_EQ(m_mail->kept.size(), mail ? 1u : 0u) << c.what;
    }
    if (c.port == 80) {
      EXPECT_EQ(Asked(L"PX:getclientstate"), 0u) << c.what;
    }
  }
  // The search redirect names the record for the log and the request pipe.
  MakeFilter({Exact(L"PX:getclientstate", L"65540")});
  SetCertificateName(L"142.250.1.1", L"www.search.test");
  const auto record = Record(3, L"142.250.1.1", 443);
  m_filter->ShouldRedirectConnection(*record);
  EXPECT_EQ(record->Url(), "www.search.test");
  EXPECT_EQ(record->Site(), "www.search.test");
}

TEST_F(FilterTest, AMailConnectionBeforeTheProxyListensIsNeverSentToPortZero) {
  struct Case {
    const char* what;
    bool listensOnInitialization;
    NetAction verdict;
    std::uint16_t targetPort;
  } cases[] = {
      {"the first refresh opens the proxy", true, NetAction_Redirect, 5100},
      {"the proxy cannot listen: reset, not passed", false, NetAction_BlockAndReset, 0},
  };
  for (const auto& c : cases) {
    MakeFilter({Exact(L"PX:getclientstate", L"65540"), Exact(L"EM:?,", L"EM:Y")}, true);
    m_mail->listening = false;
    m_mail->listensOnInitialization = c.listensOnInitialization;
    const auto record = Record(1, L"1.2.3.4", 110);
    EXPECT_EQ(m_filter->ShouldRedirectConnection(*record), c.verdict) << c.what;
    EXPECT_EQ(m_mail->initializations.load(), 1) << c.what;
    if (c.verdict == NetAction_Redirect) {
      EXPECT_EQ(record->m_redirectPort, c.targetPort) << c.what;
    }
  }
}

TEST_F(FilterTest, NoMailProxyMeansNoMailRedirectAndNoQuestion) {
  MakeFilter({Exact(L"PX:getclientstate", L"65540"), Exact(L"EM:?,", L"EM:Y")});
  EXPECT_EQ(m_filter->ShouldRedirectConnection(*Record(1, L"1.2.3.4", 25)), NetAction_Allow);
  EXPECT_EQ(Asked(L"EM:"), 0u);
}

TEST_F(FilterTest, RefreshReloadsListsAndForgetsTheClientState) {
  MakeFilter(LoggedInRules({Exact(L"EM:?,", L"EM:Y"), Exact(L"PX:packetrules", L"1 7 0 2 71 69")}), true);
  EXPECT_EQ(m_filter->Lists().Current()->generation, 0u);
  ASSERT_TRUE(m_filter->Lists().RefreshUserData());
  auto lists = m_filter->Lists().Current();
  EXPECT_EQ(lists->generation, 1u);
  ASSERT_EQ(lists->packetRules->size(), 1u);
  EXPECT_EQ(lists->packetRules->front().ruleId, 7);
  EXPECT_EQ(lists->packetRules->front().pattern, (std::vector<std::uint8_t>{71, 69}));
  EXPECT_EQ(m_mail->shutdowns, 1);
  EXPECT_EQ(m_mail->initializations, 1);
  EXPECT_EQ(m_control->whitelistRemovals, 1);
  EXPECT_EQ(m_client->CachedClientState(), ClientState_Unknown);

  // The packet lists come once per filter; the proxy restarts every time.
  ASSERT_TRUE(m_filter->Lists().RefreshUserData());
  EXPECT_EQ(m_filter->Lists().Current()->generation, 2u);
  EXPECT_EQ(m_filter->Lists().Current()->packetRules, lists->packetRules);
  EXPECT_EQ(Asked(L"PX:packetrules"), 1u);
  EXPECT_EQ(Asked(L"PX:packetwatch"), 1u);
  EXPECT_EQ(m_mail->shutdowns, 2);

  // Switched off: no packet lists, no proxy restart.
  MakeFilter(LoggedInRules(), true);
  m_filter->SetFeatureFlags(FilterFeature_PacketRules | FilterFeature_MailProxy);
  ASSERT_TRUE(m_filter->Lists().RefreshUserData());
  EXPECT_EQ(Asked(L"PX:packet"), 0u);
  EXPECT_EQ(m_mail->shutdowns, 0);
}

TEST_F(FilterTest, FirstLoggedInDecisionRefreshesOnce) {
  MakeFilter(LoggedInRules());
  EXPECT_FALSE(m_filter->Lists().IsRefreshed());
  m_filter->ConnectOutbound(*Record(1, L"1.2.3.4", 80));
  EXPECT_TRUE(m_filter->Lists().IsRefreshed());
  m_filter->ConnectOutbound(*Record(2, L"1.2.3.4", 80));
  EXPECT_EQ(m_filter->Lists().Current()->generation, 1u);
}

}  // namespace
}  // namespace core::service
