#include "core/service/content/search_terms.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/service/filter/testing/scripted_client_questions.h"

namespace core::service {
namespace {

const wchar_t kList[] =
    L"www.google.com,q=%s,1,safe=active\u00FF"
    L"bing.com,q=%s,0,adlt=strict\u00FF"
    L"search.test,p=%s&x,1,safeon\u00FF"
    L"logonly.test,q=%s,1,\u00FF"
    L"!7~~!";

TEST(SearchTermListTest, ReadsCriteriaAndLeavesOutThoseThatFitEveryURL) {
  SearchTermList list;
  list.Parse(std::wstring(kList) + L"two,fields\u00FF,q=%s,1,s=1\u00FFhost.test,%s,1,s=1\u00FF");
  const auto& criteria = list.Criteria();
  ASSERT_EQ(criteria.size(), 4u);
  EXPECT_EQ(criteria[0].host, L"www.google.com");
  EXPECT_EQ(criteria[0].searchPrefix, L"q=");
  EXPECT_TRUE(criteria[0].flag);
  EXPECT_EQ(criteria[0].safeParameter, L"safe=active");
  EXPECT_EQ(criteria[0].safeName, L"safe");
  EXPECT_FALSE(criteria[1].flag);
  EXPECT_EQ(criteria[2].searchPrefix, L"p=");
  EXPECT_EQ(criteria[2].safeName, L"");
  EXPECT_EQ(criteria[3].safeParameter, L"");

  list.Parse(L"none");
  EXPECT_TRUE(list.empty());
}

TEST(SearchTermListTest, RewritesSearchesToTheirSafeForm) {
  SearchTermList list;
  list.Parse(kList);
  const std::wstring g = L"http://www.google.com/search";
  struct Case {
    const char* what;
    std::wstring url;
    std::optional<std::wstring> rewritten;
  } cases[] = {
      {"no safe parameter: after the search words", g + L"?q=cats&hl=en", g + L"?q=cats&safe=active&hl=en"},
      {"the search words last: at the end", g + L"?hl=en&q=cats", g + L"?hl=en&q=cats&safe=active"},
      {"the wanted parameter once: left alone", g + L"?q=cats&safe=active", std::nullopt},
      {"another value after the search words: replaced", g + L"?q=cats&safe=off&hl=en",
       g + L"?q=cats&safe=active&hl=en"},
      {"another value last: taken out, an \"&\" stays", g + L"?q=cats&safe=off", g + L"?q=cats&safe=active&"},
      {"twice, once wanted: both taken out", g + L"?q=cats&safe=active&safe=off",
       g + L"?q=cats&safe=active&"},
      {"no query or fragment", L"http://www.google.com/", std::nullopt},
      {"no search prefix", g + L"?hl=en", std::nullopt},
      {"the engine's preferences", L"http://www.google.com/setprefs?q=x&hl=en", std::nullopt},
      {"an ad click", L"http://www.google.com/aclk?q=x&sa=l", std::nullopt},
      {"a result link", L"http://www.google.com/url?q=http://a.test/&sa=t", std::nullopt},
      {"a suggestion", L"http://suggestqueries.google.com/complete?q=ca", std::nullopt},
      {"an unlisted host", L"http://duck.test/?q=cats", std::nullopt},
      {"the host only in the query", L"http://other.test/?q=www.google.com", std::nullopt},
      {"the first listed criterion decides", L"http://www.bing.com/search?q=x", L"http://www.bing.com/search?q=x&adlt=strict"},
      {"a parameter without \"=\": added", L"http://search.test/?p=x", L"http://search.test/?p=x&safeon"},
      {"a parameter without \"=\": present", L"http://search.test/?p=x&safeon", std::nullopt},
      {"no safe parameter: never rewritten", L"http://logonly.test/?q=x", std::nullopt},
      {"a fragment instead of a query", L"http://www.google.com/#q=cats", L"http://www.google.com/#q=cats&safe=active"},
      {"the safe name outside the query: only the query's counts",
       L"http://www.google.com/s&safe=x?q=cats&safe=off", L"http://www.google.com/s&safe=x?q=cats&safe=active&"},
      {"a \"?\" after the fragment: the fragment is the query",
       L"http://www.google.com/#q=x&safe=o&hl=e?z", L"http://www.google.com/#q=x&safe=active&hl=e?z"},
      // An existing safe parameter is replaced wherever it stands in the
      // query, never left beside the one the engine is given.
      {"another value first in the query: replaced", g + L"?safe=off&q=cats&hl=en",
       g + L"?q=cats&safe=active&hl=en"},
      {"the wanted value first in the query: left alone", g + L"?safe=active&q=cats", std::nullopt},
      {"the wanted value first and another later: both taken out", g + L"?safe=active&q=cats&safe=off",
       g + L"?q=cats&safe=active&"},
      {"a longer name is another parameter", g + L"?q=cats&safesearch=off", g + L"?q=cats&safe=active&safesearch=off"},
  };
  for (const auto& c : cases) {
    const auto rewritten = list.RewriteSearchURL(c.url);
    EXPECT_EQ(rewritten, c.rewritten) << c.what;
    // The browser follows the redirect: its next request is left alone, so
    // no redirect leads to another.
    if (rewritten) {
      EXPECT_EQ(list.RewriteSearchURL(*rewritten), std::nullopt) << c.what;
    }
  }
  EXPECT_EQ(SearchTermList().RewriteSearchURL(g + L"?q=x"), std::nullopt);
}

TEST(SearchTermListTest, HelpersFollowTheURLsShape) {
  EXPECT_EQ(GetSearchURLHost(L"http://www.a.test/x/y"), L"www.a.test");
  EXPECT_EQ(GetSearchURLHost(L"http://www.a.test"), L"http://www.a.test");
  EXPECT_EQ(GetSearchURLHost(L"https://www.a.test/x"), L"https://www.a.test/x");
  EXPECT_EQ(GetSearchURLHost(L"http://"), L"http://");
  EXPECT_TRUE(HasQueryOrFragment(L"a?b"));
  EXPECT_TRUE(HasQueryOrFragment(L"a#b"));
  EXPECT_FALSE(HasQueryOrFragment(L"ab"));

  SearchTermCriterion criterion{L"a.test", L"q=", true, L"safe=on", L"safe"};
  std::wstring url = L"http://a.test/?safe=off&q=x&&safe=on&safe=2";
  EXPECT_TRUE(StripSafeParameter(url, criterion));
  EXPECT_EQ(url, L"http://a.test/?q=x&");
  url = L"http://a.test/?safe=off&q=x";  // first in the query: taken out too
  EXPECT_TRUE(StripSafeParameter(url, criterion));
  EXPECT_EQ(url, L"http://a.test/?q=x");
}

TEST(SearchTermListTest, FetchReplacesTheListOrEmptiesIt) {
  CScriptedClientQuestions client;
  client.AnswerExact(L"PX:fetchsearchterms", kList);
  SearchTermList list;
  EXPECT_TRUE(list.Fetch(client));
  EXPECT_EQ(list.Criteria().size(), 4u);
  client.AnswerExact(L"PX:fetchsearchterms", L"x", testkit::AnswerKind::NoAnswer);
  client.ClearRules();
  EXPECT_FALSE(list.Fetch(client));
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace core::service
