#include "sockfilter/core/request_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"blocked with the client's reason", true, false, {R::Answered, L"Y cat#12"}, get,
       RequestVerdict::Kind::Answer, "site=http%3A%2F%2Fsite.test%2Fpage%3Fq%3D1&r=cat\r\n", 1},
      {"a reason without # runs to the end", true, false, {R::Answered, L"Y ovr&x=\r\n!7~~!"}, get,
       RequestVerdict::Kind::Answer, "&r=ovr%26x%3D%0D%0A%217~~%21\r\n", 1},
      {"lower-case y is no block", true, false, {R::Answered, L"y cat#"}, get, RequestVerdict::Kind::Pass, "", 1},
      {"no answer", true, false, {R::NoReply, L""}, get, RequestVerdict::Kind::Answer, "&r=norapp", 1},
      {"not sent", true, false, {R::SendFailed, L""}, get, RequestVerdict::Kind::Answer, "&r=nosapp", 1},
      {"no client", false, false, {R::Answered, L"N"}, get, RequestVerdict::Kind::Answer, "&r=noapp", 0},
      {"a refused media player", true, true, {R::Answered, L"N"}, get, RequestVerdict::Kind::Answer,
       "&r=iTunes%20blocked%20due%20to%20admin%20settings", 0},
      {"the denied page itself", true, false, {R::Answered, L"Y cat#"},
       "GET /ksd.php?site=x HTTP/1.1\r\nHost: denied.test\r\n\r\n", RequestVerdict::Kind::Pass, "", 0},
      {"a host that only begins like it", true, false, {R::Answered, L"Y cat#"},
       "GET / HTTP/1.1\r\nHost: denied.test.evil\r\n\r\n", RequestVerdict::Kind::Answer, "&r=cat", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.reachable = c.reachable;
    client.answers[L"htt"] = c.answer;
    RequestDecisions decisions(client, Page(), [&] { return c.mediaPlayer; });
    const RequestVerdict verdict = decisions.DecideRequest(Head(c.request), StreamPeer{false, "192.0.2.1", 80});
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_NE(verdict.answer.find(c.location), std::string::npos) << verdict.answer;
    EXPECT_EQ(client.asked.size(), c.questions);
    if (c.kind == RequestVerdict::Kind::Answer) {
      EXPECT_TRUE(verdict.answer.starts_with("HTTP/1.1 302 Found\r\nLocation: http://denied.test/ksd.php?lang=en-US&site="));
    }
  }
}

TEST(RequestDecisionTest, ARequestWithoutHostIsAskedByTheAddress) {
  FakeClient client;
  RequestDecisions decisions(client, Page(), nullptr);
  decisions.DecideRequest(Head("GET /a HTTP/1.0\r\n\r\n"), StreamPeer{true, "192.0.2.1", 443});
  ASSERT_EQ(client.asked.size(), 1u);
  EXPECT_EQ(client.asked[0], L"https://192.0.2.1/a");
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
