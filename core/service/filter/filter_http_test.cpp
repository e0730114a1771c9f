#include <gtest/gtest.h>

#include <string>

#include "core/service/connection/stream_buffer.h"
#include "core/service/connection/testing/tls_hello_bytes.h"
#include "core/service/filter/testing/filter_test_support.h"

namespace core::service {
namespace {

using testing::Exact;
using testing::FilterTest;
using testing::Outcome;
using testing::Prefix;
using testing::Rule;
using testing::ClientHello;

// A GET of a logged-in user: the request goes out, the client's verdict is
// recorded, and the server's first answer decides whether the recorded
// answer takes its place.
TEST_F(FilterTest, BlockedRequestIsAnsweredWithTheDeniedPageInsteadOfTheServer) {
  struct Case {
    const char* what;
    std::string response;
    NetAction verdict;
    bool replacedFromNowOn;  // m_alwaysAllow afterwards
  } cases[] = {
      {"200 is replaced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", NetAction_Redirect, true},
      {"204 is replaced", "HTTP/1.0 204 No Content\r\n\r\n", NetAction_Redirect, true},
      {"403 is replaced", "HTTP/1.1 403 Forbidden\r\n\r\n", NetAction_Redirect, true},
      {"408 is replaced", "HTTP/1.1 408 Request Timeout\r\n\r\n", NetAction_Redirect, true},
      {"301 passes for the browser to follow", "HTTP/1.1 301 Moved\r\nLocation: /y\r\n\r\n", NetAction_Allow, false},
      {"302 passes", "HTTP/1.0 302 Found\r\nLocation: /y\r\n\r\n", NetAction_Allow, false},
      {"404 passes unchanged", "HTTP/1.1 404 Not Found\r\n\r\n", NetAction_Continue, false},
      {"a 200 naming a redirect in its head is still replaced",
       "HTTP/1.1 200 OK\r\nX-Was: HTTP/1.1 302 Found\r\n\r\n", NetAction_Redirect, true},
      {"a 200 after 100 Continue is replaced", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       NetAction_Redirect, true},
  };
  for (const auto& c : cases) {
    MakeFilter(LoggedInRules({Prefix(L"12\u00F0http://bad.test/", L"Y cat&cat=3,7,#")}));
    const auto record = Record(12, L"1.2.3.4", 80);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(Get("Bad.Test", "/Page?A=1"))), NetAction_Allow)
        << c.what;
    EXPECT_EQ(record->Url(), "http://bad.test/Page?A=1") << c.what;
    EXPECT_EQ(record->Site(), "bad.test") << c.what;
    const std::string answer = DeniedAnswer("http://bad.test/Page?A=1", "cat&cat=3,7,");
    EXPECT_EQ(record->RedirectStream(), answer) << c.what;
    EXPECT_EQ(record->m_redirectPort, 0) << c.what;
    EXPECT_EQ(record->Reason(), "cat&cat=3,7,") << c.what;

    EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer(c.response)), c.verdict) << c.what;
    EXPECT_EQ(record->m_alwaysAllow.load(), c.replacedFromNowOn) << c.what;
    // The replacement is exactly the recorded answer, whatever the chunk's
    // length.
    EXPECT_EQ(record->RedirectStream(), answer) << c.what;
    if (c.replacedFromNowOn) {
      EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("more of the body")), NetAction_Allow) << c.what;
    }
  }
}

// Every method is decided by its URL, asked as a page request is; the
// blocked request is answered with the denied page and never goes out.
TEST_F(FilterTest, EveryMethodIsDecidedByItsUrl) {
  struct Case {
    const char* what;
    std::string request;
    std::string url;
  } const cases[] = {
      {"HEAD", "HEAD /p HTTP/1.1\r\nHost: bad.test\r\n\r\n", "http://bad.test/p"},
      {"OPTIONS", "OPTIONS /p HTTP/1.1\r\nHost: bad.test\r\n\r\n", "http://bad.test/p"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: bad.test\r\n\r\n", "http://bad.test/"},
      {"PUT with its body", "PUT /p HTTP/1.1\r\nHost: bad.test\r\nContent-Length: 2\r\n\r\nhi", "http://bad.test/p"},
      {"DELETE", "DELETE /p HTTP/1.1\r\nHost: bad.test\r\n\r\n", "http://bad.test/p"},
      {"POST with its body", "POST /p HTTP/1.1\r\nHost: bad.test\r\nContent-Length: 2\r\n\r\nhi",
       "http://bad.test/p"},
      {"CONNECT", "CONNECT bad.test:443 HTTP/1.1\r\nHost: bad.test:443\r\n\r\n", "http://bad.test:443"},
      {"a Host with a trailing dot", "GET /p HTTP/1.1\r\nHost: Bad.Test.\r\n\r\n", "http://bad.test/p"},
      {"no Host: the address", "GET /p HTTP/1.0\r\n\r\n", "http://1.2.3.4:8080/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFilter(LoggedInRules({Prefix(L"12\u00F0http://bad.test", L"Y cat&cat=3,#"),
                              Prefix(L"12\u00F0http://1.2.3.4:8080/p", L"Y cat&cat=3,#")}));
    const auto record = Record(12, L"1.2.3.4", c.url.find("1.2.3.4") != std::string::npos ? 8080 : 80);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(c.request)), NetAction_Allow);
    EXPECT_EQ(Asked(L"12\u00F0" + std::wstring(c.url.begin(), c.url.end())), 1u);
    EXPECT_TRUE(record->HasAnswer());
    EXPECT_EQ(record->Reason(), "cat&cat=3,");
  }
}

// An encrypted connection on any port is decided by the name its program
// asked for, then by the certificate the server gives for that name; a
// hello without a name by the address's certificate, as port 443's connect.
TEST_F(FilterTest, ATlsHelloIsDecidedByItsNameAndItsCertificate) {
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string name;
    std::wstring certificate;  // none when empty
    std::vector<std::wstring> asked;
    NetAction verdict;
  } const cases[] = {
      {"a blocked name on another port", 8443, "bad.test", L"", {L"http://bad.test"}, NetAction_BlockAndReset},
      {"a blocked name on 443", 443, "bad.test", L"", {L"http://bad.test"}, NetAction_BlockAndReset},
      {"an allowed name whose certificate names a blocked site", 8443, "good.test", L"bad.test",
       {L"http://good.test", L"http://bad.test"}, NetAction_BlockAndReset},
      {"an allowed name and certificate", 8443, "good.test", L"good.test", {L"http://good.test"}, NetAction_Allow},
      {"no name: the address's certificate", 8443, "", L"bad.test", {L"http://bad.test"}, NetAction_BlockAndReset},
      {"no name and no certificate: the address", 8443, "", L"", {L"http://1.2.3.4"}, NetAction_Allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Rule> rules = {Exact(L"PX:categorizessl", L"PX:Y"), Prefix(L"12\u00F0http://bad.test", L"Y ssl#")};
    MakeFilter(LoggedInRules(std::move(rules)));
    {
      std::lock_guard guard(m_namesLock);
      m_certificateNames.clear();
    }
    if (!c.certificate.empty()) SetCertificateName(L"1.2.3.4", c.certificate);
    const auto record = Record(12, L"1.2.3.4", c.port);
    EXPECT_EQ(m_filter->InspectTlsHello(*record, CStreamBuffer(ClientHello(c.name))), c.verdict);
    for (const std::wstring& url : c.asked) {
      EXPECT_EQ(Asked(L"12\u00F0" + url), 1u) << std::string(url.begin(), url.end());
    }
    EXPECT_EQ(Asked(L"12\u00F0"), c.asked.size());
  }
  // With encrypted sites not categorised, nothing is asked.
  MakeFilter(LoggedInRules());
  const auto record = Record(12, L"1.2.3.4", 8443);
  EXPECT_EQ(m_filter->InspectTlsHello(*record, CStreamBuffer(ClientHello("bad.test"))), NetAction_Allow);
  EXPECT_EQ(Asked(L"12\u00F0"), 0u);
}

TEST_F(FilterTest, AllowedRequestLeavesTheAnswerAlone) {
  MakeFilter(LoggedInRules({Prefix(L"12\u00F0", L"N allowx#")}));
  const auto record = Record(12, L"1.2.3.4", 80);
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(Get("good.test", "/"))), NetAction_Allow);
  EXPECT_EQ(record->m_action, NetAction_None);
  EXPECT_EQ(record->Reason(), "");
  EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Continue);
  // The site is the connection's first host; a later request on it changes
  // only the URL.
  m_filter->InspectOutbound(*record, CStreamBuffer(Get("other.test", "/b")));
  EXPECT_EQ(record->Url(), "http://other.test/b");
  EXPECT_EQ(record->Site(), "good.test");
}

TEST_F(FilterTest, NoAnswerToTheSiteQuestionEndsOnTheDeniedPage) {
  struct Case {
    Outcome outcome;
    const char* reason;
  } cases[] = {{Outcome::NotReached, "nosapp"}, {Outcome::NoAnswer, "norapp"}};
  for (const auto& c : cases) {
    MakeFilter(LoggedInRules({Prefix(L"3\u00F0", L"", c.outcome)}));
    const auto record = Record(3, L"1.2.3.4", 80);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(Get("any.test", "/"))), NetAction_Allow);
    EXPECT_EQ(record->RedirectStream(), DeniedAnswer("http://any.test/", c.reason));
    EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Redirect);
  }
}

TEST_F(FilterTest, OnlyRequestsOfOtherSitesAreAskedAbout) {
  struct Case {
    const char* what;
    std::string data;
    std::uint16_t port;
    std::wstring question;  // empty: none
  } cases[] = {
      {"GET", Get("a.test", "/x"), 80, L"2\u00F0http://a.test/x"},
      {"GET on 443 (a proxy's plain view)", Get("a.test", "/x"), 443, L"2\u00F0https://a.test/x"},
      {"GET whose query says POST", Get("a.test", "/s?q=POST"), 80, L"2\u00F0http://a.test/s?q=POST"},
      {"no Host: the connection's address is asked", "GET /x HTTP/1.1\r\n\r\n", 80, L"2\u00F0http://1.2.3.4/x"},
      {"the denied page", Get("denied.test", "/ksd.php?x=1"), 80, L""},
      {"the information site", Get("info.maker.test", "/about"), 80, L""},
      {"a POST is asked about as a GET is", "POST /f HTTP/1.1\r\nHost: a.test\r\n\r\nx=1", 80,
       L"2\u00F0http://a.test/f"},
      {"data that is no request", "\x16\x03\x01 binary", 80, L""},
  };
  for (const auto& c : cases) {
    MakeFilter(LoggedInRules());
    const auto record = Record(2, L"1.2.3.4", c.port);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(c.data)), NetAction_Allow) << c.what;
    const auto questions = m_client->Questions();
    std::size_t siteQuestions = 0;
    for (const auto& q : questions) siteQuestions += q.starts_with(L"2\u00F0") ? 1 : 0;
    EXPECT_EQ(siteQuestions, c.question.empty() ? 0u : 1u) << c.what;
    if (!c.question.empty()) {
      EXPECT_NE(std::find(questions.begin(), questions.end(), c.question), questions.end()) << c.what;
    }
  }
  // Answers of the product's own pages always pass, even for a record
  // marked blocked.
  MakeFilter(LoggedInRules());
  const auto own = Record(2, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*own, CStreamBuffer(Get("denied.test", "/ksd.php")));
  own->SetRedirectStream(NetAction_Redirect, CR_WebRequest, "x", 80, "r");
  EXPECT_EQ(m_filter->InspectInbound(*own, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Allow);
}

TEST_F(FilterTest, RecordsOfOtherKindsDecideTheirAnswers) {
  struct Case {
    std::int32_t action;
    std::int32_t type;
    NetAction verdict;
  } cases[] = {
      {NetAction_BlockAndReset, CR_PacketFilter, NetAction_BlockAndReset},
      {NetAction_BlockAndReset, CR_ProtocolNotLoggedIn, NetAction_BlockAndReset},
      {NetAction_Redirect, CR_SafeSearch, NetAction_Redirect},
      {NetAction_BlockAndReset, CR_Monitor, NetAction_Continue},
      {NetAction_Allow, CR_WebRequest, NetAction_Continue},
  };
  MakeFilter(LoggedInRules());
  for (const auto& c : cases) {
    const auto record = Record(1, L"1.2.3.4", 80);
    record->SetRedirectStream(c.action, c.type, "", 0, "");
    EXPECT_EQ(CHttpRequestInspector::CheckBlockedResponse(*record, "HTTP/1.1 200 OK\r\n"), c.verdict) << c.type;
  }
}

TEST_F(FilterTest, OutboundOfAnUnknownStreamPassesWithoutQuestions) {
  MakeFilter(LoggedInRules());
  m_filter->InspectOutbound(*Record(1, L"1.2.3.4", 80), CStreamBuffer(Get("a.test", "/")));
  m_client->ClearQuestions();
  // Empty lists: no packet rule matches and no protocol is watched.
  EXPECT_EQ(m_filter->InspectOutbound(*Record(1, L"1.2.3.4", 5222), CStreamBuffer("<stream:stream>")),
            NetAction_Allow);
  EXPECT_EQ(m_filter->InspectInbound(*Record(1, L"1.2.3.4", 5222), CStreamBuffer("<stream:features>")),
            NetAction_Continue);
  // Only the login gate's question.
  for (const auto& q : m_client->Questions()) EXPECT_EQ(q, L"PX:getclientstate");
}

// A record with no field set (no id, address, port or program) is decided
// like any other: nothing in the decisions leans on a field being filled.
TEST_F(FilterTest, ABareRecordIsDecided) {
  MakeFilter(LoggedInRules({Prefix(L"0\u00F0", L"Y cat#")}));
  EXPECT_EQ(m_filter->InspectOutbound(*std::make_shared<CConnectionRecord>(), CStreamBuffer(Get("a.test", "/"))),
            NetAction_Allow);
  EXPECT_EQ(m_filter->InspectInbound(*std::make_shared<CConnectionRecord>(), CStreamBuffer("HTTP/1.1 200 OK\r\n")),
            NetAction_Continue);
  EXPECT_EQ(m_filter->ConnectOutbound(*std::make_shared<CConnectionRecord>()), NetAction_Allow);
}

}  // namespace
}  // namespace core::service
