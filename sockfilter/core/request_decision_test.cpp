#include "sockfilter/core/request_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/connection/testing/tls_hello_bytes.h"
#include "sockfilter/core/testing/fake_client.h"

namespace sockfilter {
namespace {

using R = RequestResult;
using testing::FakeClient;

DeniedPage Page(std::uint32_t affiliate = 0) { return DeniedPage{"denied.test", "en-US", affiliate}; }

core::service::RequestHead Head(const std::string& text) {
  static std::vector<std::string> kept;  // the head's views point into it
  kept.push_back(text);
  core::service::RequestHead head;
  std::size_t end = 0;
  EXPECT_EQ(core::service::ParseRequestHead(kept.back(), head, end), core::service::RequestHeadStatus::Ok);
  return head;
}

TEST(RequestDecisionTest, TheClientsAnswerDecidesAndTheFiltersOwnReasonsStand) {
  struct Case {
    const char* what;
    bool reachable;
    bool mediaPlayer;
    FakeClient::Answer answer;
    std::string request;
    RequestVerdict::Kind kind;
    std::string location;  // expected in the answer
    std::size_t questions;
  };
  const std::string get = "GET /page?q=1 HTTP/1.1\r\nHost: Site.Test\r\n\r\n";
  const std::vector<Case> cases = {
      {"allowed", true, false, {R::Answered, L"N allowx#"}, get, RequestVerdict::Kind::Pass, "", 1},
      {"blocked with the client's reason",
       true,
       false,
       {R::Answered, L"Y cat#12"},
       get,
       RequestVerdict::Kind::Answer,
       "site=http%3A%2F%2Fsite.test%2Fpage%3Fq%3D1&r=cat\r\n",
       1},
      {"a reason without # runs to the end",
       true,
       false,
       {R::Answered, L"Y ovr&x=\r\n!7~~!"},
       get,
       RequestVerdict::Kind::Answer,
       "&r=ovr%26x%3D%0D%0A%217~~%21\r\n",
       1},
      {"lower-case y is no block", true, false, {R::Answered, L"y cat#"}, get, RequestVerdict::Kind::Pass, "", 1},
      {"no answer", true, false, {R::NoReply, L""}, get, RequestVerdict::Kind::Answer, "&r=norapp", 1},
      {"not sent", true, false, {R::SendFailed, L""}, get, RequestVerdict::Kind::Answer, "&r=nosapp", 1},
      {"no client", false, false, {R::Answered, L"N"}, get, RequestVerdict::Kind::Answer, "&r=noapp", 0},
      {"a refused media player",
       true,
       true,
       {R::Answered, L"N"},
       get,
       RequestVerdict::Kind::Answer,
       "&r=iTunes%20blocked%20due%20to%20admin%20settings",
       0},
      {"the denied page itself",
       true,
       false,
       {R::Answered, L"Y cat#"},
       "GET /ksd.php?site=x HTTP/1.1\r\nHost: denied.test\r\n\r\n",
       RequestVerdict::Kind::Pass,
       "",
       0},
      {"a host that only begins like it",
       true,
       false,
       {R::Answered, L"Y cat#"},
       "GET / HTTP/1.1\r\nHost: denied.test.evil\r\n\r\n",
       RequestVerdict::Kind::Answer,
       "&r=cat",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.reachable = c.reachable;
    client.answers[L"htt"] = c.answer;
    RequestDecisions decisions(client, Page(), [&] { return c.mediaPlayer; });
    std::unique_ptr<StreamNotes> notes;
    const RequestVerdict verdict = decisions.DecideRequest(Head(c.request), StreamPeer{false, "192.0.2.1", 80}, notes);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_NE(verdict.answer.find(c.location), std::string::npos) << verdict.answer;
    EXPECT_EQ(client.asked.size(), c.questions);
    if (c.kind == RequestVerdict::Kind::Answer) {
      EXPECT_TRUE(
          verdict.answer.starts_with("HTTP/1.1 302 Found\r\nLocation: http://denied.test/ksd.php?lang=en-US&site="));
    }
  }
}

TEST(RequestDecisionTest, ARequestWithoutHostIsAskedByTheAddress) {
  FakeClient client;
  RequestDecisions decisions(client, Page(), nullptr);
  std::unique_ptr<StreamNotes> notes;
  decisions.DecideRequest(Head("GET /a HTTP/1.0\r\n\r\n"), StreamPeer{true, "192.0.2.1", 443}, notes);
  ASSERT_EQ(client.asked.size(), 1u);
  EXPECT_EQ(client.asked[0], L"https://192.0.2.1/a");
}

// The lists a test hands the decisions.
struct FixedLists {
  UserLists lists;
  int fetched = 0;
  std::int64_t now = 0;
  ListsSource source{[this] {
                       ++fetched;
                       return lists;
                     },
                     [this] { return now; }};
};

TEST(RequestDecisionTest, BadWordsSafeSearchAndTheClientsWord) {
  struct Case {
    const char* what;
    std::wstring reply;
    std::string request;
    std::string inAnswer;  // empty: passes
    std::wstring report;   // a question besides the URL's
  };
  const std::vector<Case> cases = {
      {"a bad word stops and is reported", L"N allowx#", "GET /poker-night HTTP/1.1\r\nHost: a.test\r\n\r\n",
       "&r=keyword%26word%3Dpoker\r\n", L"PX:logbadword poker\u0001http://a.test/poker-night"},
      {"a bad word escaped in the URL", L"N#", "GET /%50oker HTTP/1.1\r\nHost: a.test\r\n\r\n",
       "&r=keyword%26word%3Dpoker", L"PX:logbadword"},
      {"the client's block comes first", L"Y cat#", "GET /poker HTTP/1.1\r\nHost: a.test\r\n\r\n", "&r=cat\r\n", L""},
      {"a search with safe search off", L"N#", "GET /search?q=x&safe=off HTTP/1.1\r\nHost: www.google.com\r\n\r\n",
       "HTTP/1.1 302 Found\r\nLocation: http://www.google.com/search?q=x&safe=active\r\n\r\n", L""},
      {"a plain page", L"N#", "GET /cards HTTP/1.1\r\nHost: a.test\r\n\r\n", "", L""},
  };
  FixedLists fixed;
  fixed.lists.FileBadWords(L"poker\u00FF");
  fixed.lists.FileSearchTerms(L"google.,q=%s,1,safe=active\u00FF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.answers[L"htt"] = {R::Answered, c.reply};
    RequestDecisions decisions(client, Page(), nullptr, &fixed.source);
    std::unique_ptr<StreamNotes> notes;
    const RequestVerdict verdict = decisions.DecideRequest(Head(c.request), StreamPeer{false, "192.0.2.1", 80}, notes);
    if (c.inAnswer.empty()) {
      EXPECT_EQ(verdict.kind, RequestVerdict::Kind::Pass);
    } else {
      EXPECT_NE(verdict.answer.find(c.inAnswer), std::string::npos) << verdict.answer;
    }
    const bool reported = client.asked.size() > 1 && client.asked[1].starts_with(c.report);
    EXPECT_EQ(reported, !c.report.empty());
  }
  EXPECT_EQ(fixed.fetched, 1);
  fixed.now += ListsSource::kMaxAgeMs;
  fixed.source.Current();
  EXPECT_EQ(fixed.fetched, 2);
}

// A posted body, in any pieces, chunked or not, is searched once complete
// and what it holds of the user's private data is reported; the POST goes.
TEST(RequestDecisionTest, PrivateDataInAPostIsReported) {
  struct Case {
    const char* what;
    std::string head;
    std::vector<std::string> pieces;
    std::size_t reports;
  };
  const std::string form = "user=kim&card=1%202%203%204&x=1";
  const std::vector<Case> cases = {
      {"a form in one piece", "Content-Length: " + std::to_string(form.size()), {form}, 1},
      {"a form one byte at a time", "Content-Length: " + std::to_string(form.size()),
       [&] {
         std::vector<std::string> bytes;
         for (char ch : form) bytes.emplace_back(1, ch);
         return bytes;
       }(),
       1},
      {"chunked", "Transfer-Encoding: chunked", {"1f\r\n" + form + "\r\n", "0\r\n\r\n"}, 1},
      {"not complete yet", "Content-Length: 100", {form}, 0},
      {"nothing private", "Content-Length: 5", {"a=b&c"}, 0},
  };
  FixedLists fixed;
  fixed.lists.FilePrivacyData(L"1234\u00FD2\u00FF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    RequestDecisions decisions(client, Page(), nullptr, &fixed.source);
    std::unique_ptr<StreamNotes> notes;
    const std::string head = "POST /pay HTTP/1.1\r\nHost: shop.test\r\n" + c.head + "\r\n\r\n";
    EXPECT_EQ(decisions.DecideRequest(Head(head), StreamPeer{false, "192.0.2.1", 80}, notes).kind,
              RequestVerdict::Kind::Pass);
    for (const std::string& piece : c.pieces) decisions.Sent(piece, true, notes);
    std::size_t reports = 0;
    for (const std::wstring& question : client.asked) {
      if (!question.starts_with(L"PX:logpostdata ")) continue;
      ++reports;
      EXPECT_EQ(question, L"PX:logpostdata http://shop.test/pay\u00011234\u00011 2 3 4");
    }
    EXPECT_EQ(reports, c.reports);
  }
}

// An encrypted connection: "PX:categorizessl" first, then its address
// and the name its hello asks for; a block stops it without an answer and
// the one notice comes when the program reads.
TEST(RequestDecisionTest, AnEncryptedSiteIsAskedByAddressAndNameWhenTheClientCategorisesThem) {
  using core::service::testing::ClientHello;
  struct Case {
    const char* what;
    bool reachable;
    FakeClient::Answer categorize;
    std::string hello;
    std::uint16_t port;
    std::wstring blockedUrl;  // the client blocks this URL
    RequestVerdict::Kind kind;
    std::vector<std::wstring> asked;
  };
  const std::vector<Case> cases = {
      {"the client does not categorise them", true, {R::Answered, L"PX:N"}, ClientHello("site.test"), 443, L"",
       RequestVerdict::Kind::Pass, {L"PX:categorizessl"}},
      {"a no in lower case with its id", true, {R::Answered, L"px:n!7~~!"}, ClientHello("site.test"), 443, L"",
       RequestVerdict::Kind::Pass, {L"PX:categorizessl"}},
      {"allowed by address and name", true, {R::Answered, L"PX:Y"}, ClientHello("site.test"), 443, L"",
       RequestVerdict::Kind::Pass, {L"PX:categorizessl", L"https://192.0.2.1/", L"https://site.test/"}},
      {"blocked by address", true, {R::Answered, L"PX:Y"}, ClientHello("site.test"), 443, L"https://192.0.2.1/",
       RequestVerdict::Kind::EncryptedBlock, {L"PX:categorizessl", L"https://192.0.2.1/"}},
      {"blocked by the name a shared address serves", true, {R::Answered, L"PX:Y"}, ClientHello("bad.test"), 443,
       L"https://bad.test/", RequestVerdict::Kind::EncryptedBlock,
       {L"PX:categorizessl", L"https://192.0.2.1/", L"https://bad.test/"}},
      {"another port is part of the site", true, {R::Answered, L"PX:Y"}, ClientHello("bad.test"), 8443,
       L"https://bad.test:8443/", RequestVerdict::Kind::EncryptedBlock,
       {L"PX:categorizessl", L"https://192.0.2.1:8443/", L"https://bad.test:8443/"}},
      {"a hello naming no server: the address alone", true, {R::Answered, L"PX:Y"}, ClientHello(""), 443, L"",
       RequestVerdict::Kind::Pass, {L"PX:categorizessl", L"https://192.0.2.1/"}},
      {"an unanswered categorise question categorises", true, {R::NoReply, L""}, ClientHello("site.test"), 443,
       L"https://site.test/", RequestVerdict::Kind::EncryptedBlock,
       {L"PX:categorizessl", L"https://192.0.2.1/", L"https://site.test/"}},
      {"no client: blocked unasked", false, {R::Answered, L"PX:N"}, ClientHello("site.test"), 443, L"",
       RequestVerdict::Kind::EncryptedBlock, {}},
      {"a hello that cannot be read is refused", true, {R::Answered, L"PX:N"}, std::string("\x16\x03\x01\x00\x05\x02" "abcd", 10), 443,
       L"", RequestVerdict::Kind::Refuse, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.reachable = c.reachable;
    client.script = [&](std::wstring_view text) -> std::optional<FakeClient::Answer> {
      if (text == L"PX:categorizessl") return c.categorize;
      if (text.starts_with(L"http")) return FakeClient::Answer{R::Answered, text == c.blockedUrl ? L"Y ssl#" : L"N#"};
      return std::nullopt;
    };
    RequestDecisions decisions(client, Page(), nullptr);
    const std::string address = c.port == 443 ? "192.0.2.1" : "192.0.2.1:" + std::to_string(c.port);
    const StreamPeer peer{c.port == 443, address, c.port};
    EXPECT_EQ(decisions.DecideTlsHello(c.hello, peer).kind, c.kind);
    EXPECT_EQ(client.asked, c.asked);
    client.asked.clear();
    decisions.EncryptedSiteBlocked(peer);
    EXPECT_EQ(client.asked, c.reachable ? std::vector<std::wstring>{L"PX:notifysslblock"} : std::vector<std::wstring>{});
  }
}

TEST(DeniedPageTest, SiteAndReasonAreEncodedAndTheSiteCut) {
  struct Case {
    const char* what;
    std::uint32_t affiliate;
    std::string site;
    std::string reason;
    std::string location;
  };
  const std::string longSite = "http://a.test/" + std::string(886, 'p');  // 900 characters
  const std::vector<Case> cases = {
      {"plain", 0, "http://a.test/", "cat", "http://denied.test/ksd.php?lang=en-US&site=http%3A%2F%2Fa.test%2F&r=cat"},
      {"affiliate", 1234, "x", "cat", "http://denied.test/ksd.php?lang=en-US&affid=1234&site=x&r=cat"},
      {"header breakers", 0, "a\r\nSet-Cookie: x&y z", "r\n",
       "http://denied.test/ksd.php?lang=en-US&site=a%0D%0ASet-Cookie%3A%20x%26y%20z&r=r%0A"},
      {"a long site", 0, longSite, "c",
       "http://denied.test/ksd.php?lang=en-US&site=http%3A%2F%2Fa.test%2F" + std::string(799 - 14, 'p') + "&r=c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DeniedPageAnswer(Page(c.affiliate), c.site, c.reason),
              "HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\n\r\n");
  }
  EXPECT_EQ(SearchRedirectAnswer("http://s.test/?q=a&safe=on"),
            "HTTP/1.1 302 Found\r\nLocation: http://s.test/?q=a&safe=on\r\n\r\n");
  EXPECT_EQ(SearchRedirectAnswer("http://s.test/\r\nX: y"), "");
}

}  // namespace
}  // namespace sockfilter
