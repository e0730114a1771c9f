#include "client/shell/app_pages.h"

#include <gtest/gtest.h>

#include "client/shell/main_commands.h"

namespace client::shell {
namespace {

TEST(AppPagesTest, NavigationsAreDecidedByWhereTheyGo) {
  NavigationScope scope;
  scope.bundleModule = "ksdloc_en-US";
  scope.hosts = {L"www.kinshield.example", L"console.kinshield.example"};
  const struct {
    const wchar_t* url;
    NavigationAction action;
    const wchar_t* target;
  } cases[] = {
      // Links that leave for the browser: every exact-case "bkwh://" becomes "http://".
      {L"bkwh://www.example.org/help?next=bkwh://x", NavigationAction::OpenOutside,
       L"http://www.example.org/help?next=http://x"},
      // The scheme in capitals passes the test but is not rewritten: not a
      // web address then, so nothing opens.
      {L"BKWH://www.example.org/", NavigationAction::Cancel, L""},
      {L"Bkwh://host/bkwh://evil", NavigationAction::Cancel, L""},
      // The scheme not at the start: an ordinary address of a foreign host.
      {L"http://www.example.org/bkwh://x", NavigationAction::Cancel, L""},
      {L"res:///usr/share/kinshield/ksdloc_en-US/188?loc=en-US", NavigationAction::Proceed, L""},
      {L"res://ksdloc_en-US/html/276", NavigationAction::Proceed, L""},
      {L"res:///usr/share/kinshield/otherloc/188", NavigationAction::Cancel, L""},
      {L"about:blank", NavigationAction::Proceed, L""},
      {L"https://CONSOLE.kinshield.example/myaccount20/loginauth.php", NavigationAction::Proceed, L""},
      {L"http://www.kinshield.example:8080/x", NavigationAction::Proceed, L""},
      {L"https://www.kinshield.example@evil.example/", NavigationAction::Cancel, L""},
      {L"https://evil.example/?www.kinshield.example", NavigationAction::Cancel, L""},
      {L"file:///etc/passwd", NavigationAction::Cancel, L""},
      {L"javascript:alert(1)", NavigationAction::Cancel, L""},
      {L"data:text/html,hi", NavigationAction::Cancel, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::wstring(c.url).c_str());
    const NavigationDecision decision = DecideNavigation(c.url, scope);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.target, c.target);
  }
}

TEST(AppPagesTest, StartPageCarriesItsFactsEncodedAndTheEndOfLifePage) {
  StartPageFacts facts;
  facts.locale = L"fr-FR";
  facts.culture = L"é&x=1";
  facts.affId = 12;
  facts.version = 10.1f;
  facts.pliantPkgId = 7;
  EXPECT_EQ(StartPageAddress("/usr/share/kinshield/ksdloc_en-US", facts),
            L"res:///usr/share/kinshield/ksdloc_en-US/188?loc=fr-FR&culture=%C3%A9%26x%3D1&affid=12&version=10.1"
            L"&pliant_pkg_id=7&eol=0");
  facts.endOfLife = 1;
  EXPECT_EQ(StartPageAddress("/b", facts).substr(0, 13), L"res:///b/954?");
  facts.endOfLife = 2;
  EXPECT_EQ(StartPageAddress("/b", facts).substr(0, 13), L"res:///b/188?");
}

TEST(AppPagesTest, PostedValuesCannotChangeTheForm) {
  const std::string form = SelfPostingForm(L"https://console.example/login?a=1&b=2",
                                           {{L"username", L"ann"}, {L"password", L"p\"><script>x()</script>&é"}});
  EXPECT_NE(form.find("action=\"https://console.example/login?a=1&amp;b=2\""), std::string::npos);
  EXPECT_NE(form.find("value=\"p&quot;&gt;&lt;script&gt;x()&lt;/script&gt;&amp;é\""), std::string::npos);
  EXPECT_EQ(form.find("<script>x()"), std::string::npos);
  EXPECT_NE(form.find("accept-charset=\"UTF-8\""), std::string::npos);
}

TEST(MainCommandsTest, ForcedReportsAreLimitedToTenADay) {
  const std::uint32_t day = 1'000'000;
  // Eleven uses within a day: the eleventh is refused.
  std::uint32_t last = 0;
  std::uint32_t count = 0;
  for (int use = 1; use <= 11; ++use) {
    const std::uint32_t now = day + static_cast<std::uint32_t>(use) * 60;
    const ForcedReportTurn turn = NextForcedReport(last, count, now);
    EXPECT_EQ(turn.allowed, use <= 10) << use;
    EXPECT_EQ(turn.count, static_cast<std::uint32_t>(use)) << use;
    if (use == 1) last = now;  // the time is rewritten at every use
    count = turn.count;
  }
  const struct {
    std::uint32_t last, count, now;
    ForcedReportTurn expected;
  } cases[] = {
      {day, 11, day + 86400, {12, false}},  // exactly a day: still the same window
      {day, 11, day + 86401, {1, true}},    // more than a day: the count restarts
      {day, 3, day - 5, {1, true}},         // a clock set back: the unsigned gap is huge
  };
  for (const auto& c : cases) {
    const ForcedReportTurn turn = NextForcedReport(c.last, c.count, c.now);
    EXPECT_EQ(turn.allowed, c.expected.allowed);
    EXPECT_EQ(turn.count, c.expected.count);
  }
}

TEST(MainCommandsTest, PortalPagesNameTheProductVersionAndLocale) {
  EXPECT_EQ(PortalPageUrl(L"www.kinshield.example", L"50", 10.1f, PortalPageOf(kCmdPortalFaq), L"en-US"),
            L"http://www.kinshield.example/toolbar.php?i=50&v=10.1&p=faq&lang=en-US");
  EXPECT_EQ(PortalPageUrl(L"h", L"5&p=x", 1.0f, L"home", L"a b"), L"http://h/toolbar.php?i=5%26p%3Dx&v=1.0&p=home&lang=a%20b");
  EXPECT_TRUE(PortalPageOf(kCmdCheckUpdates).empty());
  EXPECT_EQ(PortalPageUrl(std::wstring(2000, L'h'), L"50", 1.0f, L"home", L"en").size(), 1023u);
}

}  // namespace
}  // namespace client::shell
