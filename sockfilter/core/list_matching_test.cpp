#include "sockfilter/core/list_matching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sockfilter {
namespace {

UserLists Lists(std::wstring_view badWords, std::wstring_view privacy, std::wstring_view searchTerms = L"") {
  UserLists lists;
  lists.FileBadWords(badWords);
  lists.FilePrivacyData(privacy);
  lists.FileSearchTerms(searchTerms);
  return lists;
}

TEST(UserListsTest, ListItemsAreReadAsTheClientWritesThem) {
  const UserLists lists =
      Lists(L"casino\u00FFfree  money\u00FFcasino\u00FF\u00FF   \u00FFtrailing",
            L"john smith\u00FD1\u00FF1234\u00FD2\u00FFsecret\u00FFmy street\u00FF\u00FD1\u00FF",
            L"google.,q=%s&x,1,safe=active\u00FFbing.,q=,0,adlt=strict\u00FF,q=,1,s=1\u00FFbad\u00FF");
  EXPECT_EQ(lists.badWords.words, (std::vector<std::wstring>{L"casino"}));
  ASSERT_EQ(lists.badWords.phrases.size(), 1u);
  EXPECT_EQ(lists.badWords.phrases[0].words, (std::vector<std::wstring>{L"free", L"money"}));
  ASSERT_EQ(lists.privacyItems.size(), 2u);
  EXPECT_EQ(lists.privacyItems[0].words, (std::vector<std::wstring>{L"john", L"smith"}));
  EXPECT_EQ(lists.privacyItems[1].words, (std::vector<std::wstring>{L"1", L"2", L"3", L"4"}));
  EXPECT_EQ(lists.privacyWords.words, (std::vector<std::wstring>{L"secret"}));
  EXPECT_EQ(lists.privacyWords.phrases.size(), 1u);
  ASSERT_EQ(lists.searchTerms.size(), 2u);
  EXPECT_EQ(lists.searchTerms[0].queryPrefix, L"q=");
  EXPECT_TRUE(lists.searchTerms[0].enforce);
  EXPECT_EQ(lists.searchTerms[0].safeParameter, L"safe=active");
  EXPECT_FALSE(lists.searchTerms[1].enforce);

  EXPECT_EQ(ListFilePath(L"PX:file /run/user/5/LW_ab!123~~!"), L"/run/user/5/LW_ab");
  EXPECT_EQ(ListFilePath(L"px:FILE /x"), L"/x");
  EXPECT_EQ(ListFilePath(L"PX:none"), L"");
}

TEST(ListMatchingTest, KeywordsWordsFirstThenPhrases) {
  struct Case {
    const char* what;
    std::wstring list;
    std::wstring text;
    std::wstring term;  // empty: no hit
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"a word in any case of the text", L"poker\u00FF", L"http://a.test/PoKeR", L"poker", 14},
      {"words before phrases", L"free money\u00FFmoney\u00FF", L"money for free", L"money", 0},
      {"a phrase's words anywhere", L"free money\u00FF", L"money for free", L"free money", 10},
      {"a capital in the list never matches", L"Poker\u00FF", L"poker", L"", 0},
      {"a phrase missing a word", L"free money\u00FF", L"free beer", L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UserLists lists = Lists(c.list, L"");
    const auto hit = MatchKeywords(lists.badWords, c.text);
    EXPECT_EQ(hit.has_value(), !c.term.empty());
    if (hit) {
      EXPECT_EQ(hit->term, c.term);
      EXPECT_EQ(hit->position, c.position);
    }
  }
  EXPECT_EQ(PercentDecodeWide(L"%41%2b+%zz%4"), L"A++%zz%4");
}

TEST(ListMatchingTest, PrivacyItemsWithinTheirWindowAndTheFieldAroundThem) {
  struct Case {
    const char* what;
    std::wstring items;
    std::wstring body;
    std::vector<std::pair<std::wstring, std::wstring>> hits;
  };
  const std::vector<Case> cases = {
      {"mode 2 digits with blanks between",
       L"1234\u00FD2\u00FF",
       L"name=kim&card=1 2 3 4&go=1",
       {{L"1234", L"1 2 3 4"}}},
      {"mode 2 digits too far apart", L"1234\u00FD2\u00FF", L"card=1   2   3   4", {}},
      {"mode 1 words in order",
       L"john smith\u00FD1\u00FF",
       L"a=x&who=John Q. Smith",
       {{L"john smith", L"John Q. Smith"}}},
      {"mode 1 out of order", L"john smith\u00FD1\u00FF", L"who=smith john", {}},
      {"mode 3 at 60 percent",
       L"one two three four five\u00FD3\u00FF",
       L"t=one two three six",
       {{L"one two three four five", L"one two three six"}}},
      {"mode 3 below", L"one two three four five\u00FD3\u00FF", L"t=one two six", {}},
      {"another mode never", L"secret\u00FD9\u00FF", L"t=secret", {}},
      {"a privacy word as well", L"zz\u00FD1\u00FFpin\u00FF", L"a=1&b=my pin&c=2", {{L"pin", L"my pin"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PrivacyHit> hits = MatchPrivacyData(Lists(L"", c.items), c.body);
    std::vector<std::pair<std::wstring, std::wstring>> got;
    for (const PrivacyHit& hit : hits) got.emplace_back(hit.name, hit.value);
    EXPECT_EQ(got, c.hits);
  }
  // A long value: 200 characters either side, never through an escape.
  const std::wstring value = std::wstring(600, L'a') + L"HIT" + std::wstring(597, L'b');
  EXPECT_EQ(FieldValue(L"f=" + value, 602),
            L"..." + std::wstring(200, L'a') + L"HIT" + std::wstring(197, L'b') + L"...");
  const std::wstring escaped = std::wstring(399, L'a') + L"%41" + std::wstring(800, L'b');
  EXPECT_EQ(FieldValue(escaped, 600), L"...%41" + std::wstring(398, L'b') + L"...");
  EXPECT_EQ(FieldValue(L"a=1&b=2", 0), L"1");
  EXPECT_EQ(FieldValue(L"no fields here", 3), L"no fields here");
}

TEST(ListMatchingTest, SearchesAreHeldToSafeSearchWhateverTheyCarry) {
  const std::wstring terms = L"google.,q=%s,1,safe=active\u00FFbing.,q=,0,adlt=strict\u00FF";
  struct Case {
    const char* what;
    std::wstring url;
    std::wstring safe;  // empty: left alone
  };
  const std::vector<Case> cases = {
      {"a search", L"http://www.google.com/search?q=cats&hl=en",
       L"http://www.google.com/search?q=cats&safe=active&hl=en"},
      {"no & after the words", L"http://www.google.com/search?hl=en&q=cats",
       L"http://www.google.com/search?hl=en&q=cats&safe=active"},
      {"safe search turned off", L"http://www.google.com/search?q=cats&safe=off",
       L"http://www.google.com/search?q=cats&safe=active"},
      {"off before the words", L"https://www.google.com/search?safe=off&q=cats",
       L"https://www.google.com/search?q=cats&safe=active"},
      {"on and off both", L"http://www.google.com/search?q=cats&safe=active&safe=off",
       L"http://www.google.com/search?q=cats&safe=active"},
      {"already safe", L"http://www.google.com/search?q=cats&safe=active", L""},
      {"a look-alike parameter", L"http://www.google.com/search?q=cats&xsafe=active",
       L"http://www.google.com/search?q=cats&safe=active&xsafe=active"},
      {"an engine not enforced", L"http://www.bing.com/search?q=cats", L""},
      {"no query", L"http://www.google.com/", L""},
      {"suggestions", L"http://suggestqueries.google.com/complete?q=ca", L""},
      {"a result link", L"http://www.google.com/url?q=http://x", L""},
      {"the settings page", L"http://www.google.com/setprefs?q=x&safe=off", L""},
      {"another site", L"http://cats.test/search?q=cats", L""},
  };
  const UserLists lists = Lists(L"", L"", terms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::wstring> safe = SafeSearchUrl(lists.searchTerms, c.url);
    EXPECT_EQ(safe.value_or(L""), c.safe);
  }
}

}  // namespace
}  // namespace sockfilter
