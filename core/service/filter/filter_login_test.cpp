#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/testing/filter_test_support.h"

namespace core::service {
namespace {

using testing::Exact;
using testing::FilterTest;
using testing::Outcome;
using testing::Prefix;

TEST_F(FilterTest, WhetherTheUserHasToLogInFirst) {
  struct Case {
    const char* what;
    std::vector<testing::Rule> rules;
    bool prompts;
    std::size_t stateQuestions;
  } cases[] = {
      {"logged in", {Exact(L"PX:getclientstate", L"65540")}, false, 1},
      {"disabled (extended answer)", {Exact(L"PX:getclientstate", L"PX:ok")}, false, 1},
      {"logged out, manual login",
       {Exact(L"PX:getclientstate", L"65537"), Exact(L"PX:queryautologin", L"PX:N")},
       true,
       1},
      {"logged out, automatic login",
       {Exact(L"PX:getclientstate", L"65537"), Exact(L"PX:queryautologin", L"PX:Y")},
       false,
       1},
      // No answer: the user counts as not having to log in, and the state is
      // asked once per decision, not twice.
      {"client not reached", {Prefix(L"", L"", Outcome::NotReached)}, false, 1},
  };
  for (const auto& c : cases) {
    MakeFilter(c.rules);
    EXPECT_EQ(CLoginGate::WillClientPromptForLogin(m_filter->Client()), c.prompts) << c.what;
    EXPECT_EQ(Asked(L"PX:getclientstate"), c.stateQuestions) << c.what;
  }
  // Known states are not asked again; the auto-login answer is kept.
  MakeFilter({Exact(L"PX:getclientstate", L"65537"), Exact(L"PX:queryautologin", L"PX:N")});
  CLoginGate::WillClientPromptForLogin(m_filter->Client());
  CLoginGate::WillClientPromptForLogin(m_filter->Client());
  EXPECT_EQ(Asked(L"PX:getclientstate"), 1u);
  EXPECT_EQ(Asked(L"PX:queryautologin"), 1u);
}

TEST_F(FilterTest, ConnectsOfAUserWhoIsNotLoggedInOnTheDesktop) {
  struct Case {
    const char* what;
    std::wstring address;
    std::uint16_t port;
    std::wstring loginAnswer;
    NetAction verdict;
    std::size_t sslNotices;
    std::size_t logins;  // "PX:login" questions, waited or queued
  } cases[] = {
      {"FTP is reset", L"1.2.3.4", 21, L"PX:ok", NetAction_BlockAndReset, 0, 0},
      {"HTTPS is reset after the notice and a login", L"1.2.3.4", 443, L"PX:ok", NetAction_BlockAndReset, 1, 1},
      {"HTTP waits for the login, which succeeds", L"1.2.3.4", 80, L"PX:ok", NetAction_Allow, 0, 1},
      {"HTTP waits for the login, which fails", L"1.2.3.4", 80, L"PX:no", NetAction_Allow, 0, 1},
      {"the web service's address stays open", L"10.9.9.9", 21, L"PX:no", NetAction_Allow, 0, 0},
      {"a server of the maker's domain stays open", L"7.7.7.7", 21, L"PX:no", NetAction_Allow, 0, 0},
  };
  for (const auto& c : cases) {
    MakeFilter(LoggedOutRules({Exact(L"PX:login", c.loginAnswer)}));
    SetCertificateName(L"7.7.7.7", L"api.MAKER.test");
    const auto record = Record(4, c.address, c.port);
    EXPECT_EQ(m_filter->ConnectOutbound(*record), c.verdict) << c.what;
    EXPECT_EQ(Asked(L"PX:notifysslblock"), c.sslNotices) << c.what;
    EXPECT_EQ(Asked(L"PX:login"), c.logins) << c.what;
  }
  // A login that succeeds goes on to the user's rules (and the first
  // refresh); one that fails lets the HTTP connection pass unfiltered.
  MakeFilter(LoggedOutRules({Exact(L"PX:login", L"PX:ok"), Prefix(L"AB:", L"AB:Y")}));
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(4, L"1.2.3.4", 80)), NetAction_BlockAndReset);
  EXPECT_TRUE(m_filter->Lists().IsRefreshed());
  MakeFilter(LoggedOutRules({Exact(L"PX:login", L"PX:no"), Prefix(L"AB:", L"AB:Y")}));
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(4, L"1.2.3.4", 80)), NetAction_Allow);
  EXPECT_EQ(Asked(L"AB:"), 0u);
}

TEST_F(FilterTest, ConnectsWhileTheLoginWindowIsShown) {
  struct Case {
    std::wstring address;
    std::uint16_t port;
    NetAction verdict;
  } cases[] = {
      {L"127.0.0.1", 8080, NetAction_Allow},
      {L"1.2.3.4", 8080, NetAction_BlockAndReset},
      {L"1.2.3.4", 443, NetAction_BlockAndReset},
      {L"1.2.3.4", 80, NetAction_Allow},
  };
  for (const auto& c : cases) {
    MakeFilter(LoggedOutRules({Exact(L"PX:getclientstate", L"65539")}));
    EXPECT_EQ(m_filter->ConnectOutbound(*Record(4, c.address, c.port)), c.verdict) << c.port;
    EXPECT_EQ(Asked(L"PX:login"), 0u);
  }
}

TEST_F(FilterTest, MetroModeAllowsTheBrowserAndToastsOtherPrograms) {
  const std::vector<testing::Rule> metro = {Exact(L"PX:supportsmetromode", L"PX:Y"),
                                            Exact(L"PX:isinmetromode", L"PX:Y")};
  MakeFilter(LoggedOutRules(metro));
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(1, L"1.2.3.4", 443, L"C:\\Program Files\\IE\\iexplore.exe")),
            NetAction_Allow);
  EXPECT_EQ(Asked(L"PX:showtoast"), 0u);
  EXPECT_EQ(m_filter->ConnectOutbound(*Record(2, L"1.2.3.4", 21, L"/usr/bin/ftp")), NetAction_Allow);
  EXPECT_EQ(Asked(L"PX:showtoast 0"), 1u);
  // Whether metro mode exists is asked once per filter.
  EXPECT_EQ(Asked(L"PX:supportsmetromode"), 1u);
  EXPECT_EQ(Asked(L"PX:isinmetromode"), 2u);
}

TEST_F(FilterTest, InboundConnectsOfAUserWhoIsNotLoggedInPass) {
  MakeFilter(LoggedOutRules({Prefix(L"AB:", L"AB:Y")}));
  EXPECT_EQ(m_filter->ConnectInbound(*Record(1, L"1.2.3.4", 5000)), NetAction_Allow);
  EXPECT_EQ(Asked(L"AB:"), 0u);
  MakeFilter(LoggedInRules({Prefix(L"AB:", L"AB:Y")}));
  EXPECT_EQ(m_filter->ConnectInbound(*Record(1, L"1.2.3.4", 5000)), NetAction_BlockAndReset);
}

TEST_F(FilterTest, RequestsOfAUserWhoIsNotLoggedIn) {
  const std::vector<testing::Rule> metro = {Exact(L"PX:supportsmetromode", L"PX:Y"),
                                            Exact(L"PX:isinmetromode", L"PX:Y")};
  struct Case {
    const char* what;
    std::vector<testing::Rule> rules;
    std::wstring address;
    std::uint16_t port;
    std::wstring app;
    std::string data;
    NetAction verdict;
    std::string answer;  // the recorded replacement, if any
  } cases[] = {
      {"a site ends on the denied page", {}, L"1.2.3.4", 80, L"/usr/bin/firefox", Get("bad.test", "/x"),
       NetAction_Allow, DeniedAnswer("http://bad.test/x", "norapp")},
      {"the metro browser gets the login page", metro, L"1.2.3.4", 80, L"C:\\IE\\IEXPLORE.EXE",
       Get("bad.test", "/x"), NetAction_Allow,
       "HTTP/1.1 302 Found\r\nLocation: http://denied.test/browserlogin.php?lang=en-US&affid=77"
       "&site=http%3A%2F%2Fbad.test%2Fx\r\n\r\n"},
      {"another metro program gets the denied page", metro, L"1.2.3.4", 80, L"/usr/bin/firefox",
       Get("bad.test", "/x"), NetAction_Allow, DeniedAnswer("http://bad.test/x", "norapp")},
      {"POST without GET is reset", {}, L"1.2.3.4", 80, L"/usr/bin/firefox",
       "POST /f HTTP/1.1\r\nHost: a.test\r\n\r\nx=1", NetAction_BlockAndReset, ""},
      {"local data passes", {}, L"127.0.0.1", 80, L"/usr/bin/firefox", "anything", NetAction_Allow, ""},
      {"other ports are reset", {}, L"1.2.3.4", 5222, L"/usr/bin/chat", "<stream>", NetAction_BlockAndReset, ""},
      {"the maker's servers stay open", {}, L"7.7.7.7", 5222, L"/usr/bin/chat", "<stream>", NetAction_Allow, ""},
  };
  for (const auto& c : cases) {
    MakeFilter(LoggedOutRules(c.rules));
    SetCertificateName(L"7.7.7.7", L"www.maker.test");
    const auto record = Record(6, c.address, c.port, c.app);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(c.data)), c.verdict) << c.what;
    EXPECT_EQ(record->RedirectStream(), c.answer) << c.what;
    EXPECT_EQ(Asked(L"6\u00F0"), 0u) << c.what;  // the rules are not asked before login
  }
}

TEST_F(FilterTest, OwnPagesBeforeLoginPassAndCarryTheMetroLogin) {
  MakeFilter(LoggedOutRules({Prefix(L"PX:metrologin ", L"PX:YOK.")}));
  const auto record = Record(8, L"1.2.3.4", 80);
  // The first request to the product's own site marks the connection.
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(Get("denied.test", "/browserlogin.php"))),
            NetAction_Allow);
  EXPECT_TRUE(record->m_alwaysAllow);
  EXPECT_EQ(record->m_action, NetAction_None);

  // Its login form: the credentials go to the client and are taken out of
  // the request; the status replaces the message placeholder.
  const std::string form =
      "GET /browserlogin.php?u=bob&p=bob%2B123&r=true&msg=MSGX HTTP/1.1\r\nHost: denied.test\r\n"
      "Referer: http://denied.test/browserlogin.php?u=bob&p=bob%2B123\r\n\r\n";
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(form)), NetAction_Redirect);
  EXPECT_EQ(record->RedirectStream(),
            "GET /browserlogin.php?u=0&p=0&r=true&msg=OK. HTTP/1.1\r\nHost: denied.test\r\n"
            "Referer: http://denied.test/browserlogin.php?u=0&p=0\r\n\r\n");
  EXPECT_EQ(record->m_type, CR_WebRequest);
  EXPECT_EQ(Asked(L"PX:metrologin bob\u00FFbob+123\u00FFtrue"), 1u);

  // An empty user passes the request unchanged.
  const auto other = Record(9, L"1.2.3.4", 80);
  other->m_alwaysAllow = true;
  other->SetUrl("http://denied.test/browserlogin.php");
  EXPECT_EQ(m_filter->InspectOutbound(*other, CStreamBuffer("GET /browserlogin.php?u=&p=x HTTP/1.1\r\n\r\n")),
            NetAction_Allow);
  EXPECT_EQ(other->m_action, NetAction_None);
  // And the server's answers on such a connection pass.
  EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Allow);
}

TEST_F(FilterTest, AHostThatOnlyBeginsLikeTheDeniedHostIsNoOwnPage) {
  MakeFilter(LoggedOutRules());
  const auto record = Record(8, L"1.2.3.4", 80);
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(Get("denied.test.evil.test", "/"))), NetAction_Allow);
  EXPECT_FALSE(record->m_alwaysAllow);
  EXPECT_EQ(record->RedirectStream(), DeniedAnswer("http://denied.test.evil.test/", "norapp"));
}

TEST_F(FilterTest, RefreshWaitsOutALoginPrompt) {
  MakeFilter(LoggedOutRules());
  std::mutex lock;
  std::condition_variable changed;
  bool asked = false;
  bool release = false;
  m_client->SetQuestionHook([&](std::wstring_view question) {
    if (question != L"PX:login") return;
    std::unique_lock guard(lock);
    asked = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  std::thread connect([&] { m_filter->ConnectOutbound(*Record(1, L"1.2.3.4", 80)); });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return asked; });
  }
  EXPECT_FALSE(m_filter->Lists().RefreshUserData());
  EXPECT_EQ(m_filter->Lists().Current()->generation, 0u);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  connect.join();
  EXPECT_TRUE(m_filter->Lists().RefreshUserData());
}

}  // namespace
}  // namespace core::service
