#include <gtest/gtest.h>

#include "platform/http/http_transfer.h"
#include "platform/http/string_body_sink.h"
#include "tests/standin/standin_service.h"
#include "tests/testkit/test_root.h"

namespace tests::standin {
namespace {

TEST(StandInFormTest, DecodesPairsInOrderAsTheClientEncodesThem) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string body;
    Pairs pairs;
  } cases[] = {
      {"user=a%20b&sid=12", {{"user", "a b"}, {"sid", "12"}}},
      {"eol=%2D1&empty=&flag", {{"eol", "-1"}, {"empty", ""}, {"flag", ""}}},
      {"loc=caf%E9", {{"loc", "caf\xc3\xa9"}}},           // a Latin-1 unit of its own
      {"name=%E4%B8%AD", {{"name", "\xe4\xb8\xad"}}},     // UTF-8 bytes stay
      {"bad=%4&x=%zz", {{"bad", "%4"}, {"x", "%zz"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseForm(c.body), c.pairs) << c.body;
}

TEST(StandInAddressTest, LoopbackIsAlwaysPermittedAndTheWildcardOnlyInANamespaceOfItsOwn) {
  for (const char* address : {"127.0.0.1", "127.3.2.1", "::1"}) EXPECT_TRUE(IsPermittedAddress(address)) << address;
  // Tests run in the machine's own network namespace unless they make one.
  EXPECT_FALSE(IsPermittedAddress("0.0.0.0"));
  EXPECT_FALSE(IsPermittedAddress("192.0.2.7"));
}

// A site override reaches the members' settings files as the client reads
// them, and their next login reply names a newer file.
TEST(StandInStoreTest, SiteOverridesGoToTheSettingsFilesOfTheMembersTheyAreFor) {
  StandInStore store;
  ASSERT_TRUE(store.Open(testkit::MakeTempDir("standin-store") / "service.sqlite"));
  std::string error;
  ASSERT_TRUE(store.Execute(
      "INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES "
      "('ann', 'p', 'x', 0, '[SOALLOWS]' || char(10) || 'ann,a.example' || char(10) || char(10) || '[SODENIES]' || "
      "char(10) || 'ann,b.example' || char(10) || char(10), '|user|ann<BR>|localoverridesver|7<BR>|x|y<BR>'), "
      "('ben', 'p', 'x', 0, '[SOALLOWS]' || char(10) || char(10), '|user|ben<BR>'), "
      "('dee', 'p', 'x', 0, '[allow]' || char(10), '|user|dee<BR>'), ('cy', 'q', 'x', 0, '[SOALLOWS]' || char(10), '')",
      &error))
      << error;
  store.AddSitePattern("ann", "[SODENIES]", "c.example", false);
  store.AddSitePattern("ben", "[SOALLOWS]", "d.example", true);  // ann and ben; not cy (another account) nor dee
  const auto prefs = [&](const std::string& name) {
    return store.FindMember(name).value_or(Member{}).prefs;
  };
  const auto fields = [&](const std::string& name) {
    return store.FindMember(name).value_or(Member{}).loginFields;
  };
  EXPECT_EQ(prefs("ann"), "[SOALLOWS]\n*,d.example\nann,a.example\n\n[SODENIES]\nann,c.example\nann,b.example\n\n");
  EXPECT_EQ(fields("ann"), "|user|ann<BR>|localoverridesver|9<BR>|x|y<BR>");
  EXPECT_EQ(prefs("ben"), "[SOALLOWS]\n*,d.example\n\n");
  EXPECT_EQ(fields("ben"), "|user|ben<BR>|localoverridesver|1<BR>");
  EXPECT_EQ(prefs("dee"), "[allow]\n") << "settings of another form stay as they are";
  EXPECT_EQ(fields("dee"), "|user|dee<BR>");
  EXPECT_EQ(prefs("cy"), "[SOALLOWS]\n");
  EXPECT_EQ(fields("cy"), "");
}

// A member's blocked page is sent to "/ksd.php" with the site and the
// reason percent-encoded in the query: the page names both, as text.
TEST(StandInServiceTest, TheDeniedPageNamesTheBlockedSiteAndTheReason) {
  StandInStore store;
  ASSERT_TRUE(store.Open(testkit::MakeTempDir("standin-denied") / "service.sqlite"));
  StandInOptions options;
  options.plainHttp = true;
  StandInService service(store, options);
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  platform::http::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(service.port()) +
                "/ksd.php?lang=en-US&affid=0&site=http%3A%2F%2Fnews.example%2F%3Fa%3D%3Cb%3E&r=cat%26cat%3D2%2C";
  platform::http::StringBodySink page(1 << 16);
  const platform::http::HttpResponse answer = platform::http::PerformHttp(request, &page);
  ASSERT_EQ(answer.error, 0u);
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(page.body().find("This page is blocked"), std::string::npos) << page.body();
  EXPECT_NE(page.body().find("Site: http://news.example/?a=&lt;b&gt;"), std::string::npos) << page.body();
  EXPECT_NE(page.body().find("Reason: cat&amp;cat=2,"), std::string::npos) << page.body();
  service.Stop();
  const auto requests = store.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().route, "denied");
}

TEST(StandInServiceTest, StopRightAfterStartEndsTheServing) {
  // A stop that came before the server listened used to be lost, and the
  // serving thread then never ended: this test hung in Stop.
  StandInStore store;
  for (int round = 0; round < 50; ++round) {
    StandInOptions options;
    options.plainHttp = true;
    StandInService service(store, options);
    std::string error;
    ASSERT_TRUE(service.Start(&error)) << error;
    service.Stop();
  }
}

}  // namespace
}  // namespace tests::standin
