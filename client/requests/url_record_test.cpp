#include "client/usagelog/url_record.h"

#include <gtest/gtest.h>

#include <string>

#include "client/requests/override_lists.h"

namespace client::requests {
namespace {

TEST(UrlRecordTest, ParsesHostIntoItsParts) {
  const struct {
    std::wstring text;
    std::wstring subdomain, domain, tld, ip;
    bool https, isIP;
  } cases[] = {
      {L"http://www.example.com/a/b", L"www", L"example", L"com", L"", false, false},
      {L"https://www.example.com:8443/x?y", L"www", L"example", L"com", L"", true, false},
      {L"example.com", L"", L"example", L"com", L"", false, false},
      {L"a.b.example.com", L"a.b", L"example", L"com", L"", false, false},
      {L"www.bbc.co.uk", L"www", L"bbc", L"co.uk", L"", false, false},
      {L"shop.example.co.uk", L"shop", L"example", L"co.uk", L"", false, false},
      {L"shop.co.uk", L"shop", L"co", L"uk", L"", false, false},  // too few labels for a two-part suffix
      {L"localhost", L"", L"", L"localhost", L"", false, false},
      {L"", L"", L"", L"", L"", false, false},
      {L"HTTP://Example.com/", L"", L"", L"HTTP", L"", false, false},  // scheme in capitals stays
      {L"https://10.0.0.1:443/x", L"10.0.0.1", L"10.0.0.1", L"", L"10.0.0.1", true, true},
      {L"10-1-2-3.example.net", L"10-1-2-3.example.net", L"10-1-2-3.example.net", L"", L"10-1-2-3.example.net",
       false, true},
      {L"1.2.3", L"1", L"2", L"3", L"", false, false},  // three numbers are no address
  };
  for (const auto& c : cases) {
    const usagelog::CUrlRecord url(c.text);
    EXPECT_EQ(url.raw, c.text);
    EXPECT_EQ(url.subdomain, c.subdomain) << c.text;
    EXPECT_EQ(url.domain, c.domain) << c.text;
    EXPECT_EQ(url.tld, c.tld) << c.text;
    EXPECT_EQ(url.ip, c.ip) << c.text;
    EXPECT_EQ(url.https, c.https) << c.text;
    EXPECT_EQ(url.isIP, c.isIP) << c.text;
  }
}

// A record parsed again (the decision keeps one per thread) holds nothing
// of the text it held before.
TEST(UrlRecordTest, ParsedAgainARecordForgetsItsLastText) {
  const std::wstring texts[] = {
      L"https://10.0.0.1:443/x", L"http://www.bbc.co.uk/news", L"a.b.example.com", L"localhost", L"",
      L"10-1-2-3.example.net",   L"https://www.example.com:8443/x?y", L"1.2.3",
  };
  for (const std::wstring& before : texts) {
    for (const std::wstring& after : texts) {
      usagelog::CUrlRecord reused(before);
      reused.Assign(after);
      const usagelog::CUrlRecord fresh(after);
      SCOPED_TRACE(::testing::PrintToString(before) + " then " + ::testing::PrintToString(after));
      EXPECT_EQ(reused.raw, fresh.raw);
      EXPECT_EQ(reused.subdomain, fresh.subdomain);
      EXPECT_EQ(reused.domain, fresh.domain);
      EXPECT_EQ(reused.tld, fresh.tld);
      EXPECT_EQ(reused.ip, fresh.ip);
      EXPECT_EQ(reused.https, fresh.https);
      EXPECT_EQ(reused.isIP, fresh.isIP);
    }
  }
}

TEST(UrlRecordTest, PatternsCoverTheirSitesWithoutCase) {
  const struct {
    std::wstring url, pattern;
    bool match;
  } cases[] = {
      {L"http://example.com/", L"example.com", true},
      {L"http://www.example.com/", L"example.com", true},
      {L"http://a.b.example.com/", L"example.com", true},
      {L"http://a.b.example.com/", L"*.example.com", true},
      {L"http://example.com/", L"*.example.com", true},
      {L"http://WWW.EXAMPLE.COM/", L"www.example.com", true},
      {L"http://shop.www.example.com/", L"www.example.com", true},
      {L"http://example.com/", L"www.example.com", false},
      {L"http://mail.example.com/", L"www.example.com", false},
      {L"http://www.example.org/", L"example.com", false},
      {L"http://www.other.com/", L"example.com", false},
      {L"http://www.example.org/", L"example.*", true},
      {L"http://www.google.com/", L"www.google.co.uk", true},  // the search engine under "com"
      {L"http://www.google.de/", L"www.google.co.uk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usagelog::CUrlRecord(c.url).MatchesPattern(usagelog::CUrlRecord(c.pattern)), c.match)
        << c.url << " ~ " << c.pattern;
  }
}

TEST(UrlRecordTest, OverrideCandidateSeesAceHostsInUnicode) {
  const usagelog::CUrlRecord url(L"http://www.xn--bcher-kva.de/x");
  const usagelog::CUrlRecord candidate = usagelog::BuildOverrideCandidate(url);
  EXPECT_EQ(candidate.domain, L"b\u00FCcher");
  EXPECT_EQ(candidate.raw, L"http://www.b\u00FCcher.de/x");
  OverrideLists lists;
  lists.Denies().Add(L"b\u00FCcher.de", false);
  bool global = true;
  EXPECT_TRUE(lists.ShouldDenyURL(url, global));
  EXPECT_FALSE(global);
  // A label that does not decode is kept as received.
  EXPECT_EQ(usagelog::BuildOverrideCandidate(usagelog::CUrlRecord(L"xn--!!.com")).domain, L"xn--!!");
}

TEST(UrlRecordTest, PatternListsAreCappedAndTellGlobalMatches) {
  UrlPatternList list;
  for (int i = 0; i < 4999; ++i) list.Add(L"site" + std::to_wstring(i) + L".com", false);
  list.Add(L"last.com", false);
  bool global = true;
  EXPECT_TRUE(list.Match(usagelog::CUrlRecord(L"http://last.com/"), global));  // 5000 still match
  EXPECT_FALSE(global);
  list.Add(L"one-more.com", false);
  list.Add(L"last.com", true);
  EXPECT_FALSE(list.Match(usagelog::CUrlRecord(L"http://last.com/"), global));  // 5001: nothing, globals neither

  UrlPatternList globals;
  globals.Add(L"everyone.com", true);
  EXPECT_TRUE(globals.Match(usagelog::CUrlRecord(L"http://everyone.com/"), global));
  EXPECT_TRUE(global);
  EXPECT_FALSE(globals.Contains(usagelog::CUrlRecord(L"http://someone.com/")));
}

TEST(UrlRecordTest, DisabledOverridesKeepOnlyTheGlobalAllowList) {
  OverrideLists lists;
  lists.Allows().Add(L"allowed.com", false);
  lists.Denies().Add(L"denied.com", false);
  lists.GlobalAllows().Add(L"global.com", true);
  bool global = false;
  EXPECT_TRUE(lists.ShouldAllowURL(usagelog::CUrlRecord(L"http://www.kinshield.com/"), global));  // built in
  EXPECT_TRUE(global);
  lists.SetEnabled(false);
  EXPECT_FALSE(lists.ShouldAllowURL(usagelog::CUrlRecord(L"http://allowed.com/"), global));
  EXPECT_FALSE(lists.ShouldAllowURL(usagelog::CUrlRecord(L"http://www.kinshield.com/"), global));
  EXPECT_FALSE(lists.ShouldDenyURL(usagelog::CUrlRecord(L"http://denied.com/"), global));
  EXPECT_TRUE(lists.ShouldGlobalAllowURL(usagelog::CUrlRecord(L"http://global.com/")));
}

}  // namespace
}  // namespace client::requests
