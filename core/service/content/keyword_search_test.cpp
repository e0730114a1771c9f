#include "core/service/content/keyword_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/filter/testing/scripted_client_questions.h"

namespace core::service {
namespace {

using Outcome = testkit::AnswerKind;

std::vector<std::wstring> PhraseTexts(const KeywordTerms& terms) {
  std::vector<std::wstring> texts;
  for (const auto& phrase : terms.Phrases()) texts.push_back(phrase.phrase);
  return texts;
}

TEST(KeywordSearchTest, FilesTheClientsListsAndLeavesOutEmptyItems) {
  const CKeywordSearch search = CKeywordSearch::FromAnswers(
      L"bad\u00FFbad\u00FFtwo  words\u00FF\u00FF   \u00FFBig\u00FFafter the last!12~~!",
      L"john smith\u00FD1\u00FF5551234\u00FD2\u00FFsecret\u00FFmy street\u00FF\u00FD1\u00FF  \u00FD3\u00FF"
      L"x\u00FDabc\u00FFsecret\u00FF!13~~!");
  EXPECT_EQ(search.BadTerms().Words(), (std::vector<std::wstring>{L"bad", L"Big"}));
  EXPECT_EQ(PhraseTexts(search.BadTerms()), (std::vector<std::wstring>{L"two  words"}));
  EXPECT_EQ(search.BadTerms().Phrases()[0].words, (std::vector<std::wstring>{L"two", L"words"}));
  EXPECT_EQ(search.PrivacyTerms().Words(), (std::vector<std::wstring>{L"secret"}));
  EXPECT_EQ(PhraseTexts(search.PrivacyTerms()), (std::vector<std::wstring>{L"my street"}));

  const auto& items = search.PrivacyItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, L"john smith");
  EXPECT_EQ(items[0].mode, 1);
  EXPECT_EQ(items[0].parts, (std::vector<std::wstring>{L"john", L"smith"}));
  EXPECT_EQ(items[1].mode, 2);
  EXPECT_EQ(items[1].parts.size(), 7u);
  EXPECT_EQ(items[1].pieceCount, 7u);
  EXPECT_EQ(items[2].mode, 0);  // no number: never matches
}

TEST(KeywordSearchTest, FindTermTakesWordsInListOrderThenPhrases) {
  const CKeywordSearch search =
      CKeywordSearch::FromAnswers(L"casino\u00FFPoker\u00FFpoker\u00FFfree money\u00FFgo go\u00FF", L"");
  struct Case {
    const char* what;
    std::wstring text;
    std::optional<TermHit> hit;
  } cases[] = {
      {"the first listed word wins over an earlier one in the text", L"http://x.test/POKER?casino=1",
       TermHit{L"casino", 20}},
      {"the text is lower-cased, a capital entry never matches", L"http://x.test/PoKeR", TermHit{L"poker", 14}},
      {"a phrase's words in any order, at its first word", L"money for free, free", TermHit{L"free money", 10}},
      {"a repeated phrase word needs one occurrence", L"let us go", TermHit{L"go go", 7}},
      {"one word of a phrase is not enough", L"free stuff", std::nullopt},
      {"nothing listed occurs", L"http://fine.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hit = search.FindBadWord(c.text);
    ASSERT_EQ(hit.has_value(), c.hit.has_value()) << c.what;
    if (hit) {
      EXPECT_EQ(hit->term, c.hit->term) << c.what;
      EXPECT_EQ(hit->position, c.hit->position) << c.what;
    }
  }
  EXPECT_FALSE(CKeywordSearch().FindBadWord(L"anything"));
}

std::vector<std::wstring> HitTexts(const CKeywordSearch& search, std::wstring_view text) {
  std::vector<PrivacyHit> hits;
  const bool found = search.DoesPrivacyDataOccur(text, hits);
  EXPECT_EQ(found, !hits.empty());
  std::vector<std::wstring> texts;
  for (const auto& hit : hits) texts.push_back(hit.text);
  return texts;
}

TEST(KeywordSearchTest, PrivacyItemsFollowTheirModesRules) {
  const CKeywordSearch search = CKeywordSearch::FromAnswers(
      L"", L"123456789\u00FD2\u00FFjohn smith\u00FD1\u00FFone two three four five\u00FD3\u00FFJane\u00FD1\u00FF"
           L"seven\u00FD9\u00FF");
  using Texts = std::vector<std::wstring>;
  struct Case {
    const char* what;
    std::wstring text;
    Texts hits;
  } cases[] = {
      {"mode 2: characters in order within 14 of the first", L"1 2 3 4 5 6 789", {L"123456789"}},
      {"mode 2: the last one 15 after the first", L"1 2 3 4 5 6 7 89", {}},
      {"mode 2: a later start fits", L"1" + std::wstring(13, L'x') + L"123456789", {L"123456789"}},
      {"mode 1: words in order, the text's case ignored", L"name=JOHN+SMITH", {L"john smith"}},
      {"mode 1: out of order", L"smith, john", {}},
      {"mode 1: 101 characters apart", L"john" + std::wstring(97, L'.') + L"smith", {}},
      {"mode 1: 100 characters apart", L"john" + std::wstring(96, L'.') + L"smith", {L"john smith"}},
      {"mode 3: the first three of five in order", L"one, two and three", {L"one two three four five"}},
      {"mode 3: two of five", L"one and two", {}},
      {"mode 3: the count ends at the first missing piece", L"one, three, four, five", {}},
      {"an item with capitals never matches", L"jane", {}},
      {"an unknown mode never matches", L"seven", {}},
      {"every item that occurs, in list order", L"john smith: 123456789",
       {L"123456789", L"john smith"}},
  };
  for (const auto& c : cases) EXPECT_EQ(HitTexts(search, c.text), c.hits) << c.what;
}

TEST(KeywordSearchTest, PrivacyWordsComeWithTheFormValueAndNeedAnItem) {
  const CKeywordSearch withItem =
      CKeywordSearch::FromAnswers(L"", L"zz9\u00FD1\u00FFsecret\u00FFhome town\u00FF");
  struct Case {
    const char* what;
    std::wstring text;
    std::wstring term;
    std::wstring excerpt;
  } cases[] = {
      {"a hit in an earlier field", L"a=1&pw=my SECRET value&c=3", L"secret", L"my SECRET value"},
      {"a hit in the last field", L"a=1&c=my secret", L"secret", L"my secret"},
      {"no field at all", L"tell nobody the secret", L"secret", L"tell nobody the secret"},
      {"a phrase", L"q=town+of+home", L"home town", L"town+of+home"},
  };
  for (const auto& c : cases) {
    std::vector<PrivacyHit> hits;
    ASSERT_TRUE(withItem.DoesPrivacyDataOccur(c.text, hits)) << c.what;
    ASSERT_EQ(hits.size(), 1u) << c.what;
    EXPECT_EQ(hits[0].text, c.term) << c.what;
    EXPECT_EQ(hits[0].excerpt, c.excerpt) << c.what;
  }
  // Items are reported without excerpt, before the word.
  std::vector<PrivacyHit> hits;
  ASSERT_TRUE(withItem.DoesPrivacyDataOccur(L"zz9 secret", hits));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, L"zz9");
  EXPECT_EQ(hits[0].excerpt, L"");

  // Without any privacy item nothing is searched, not even the words.
  const CKeywordSearch wordsOnly = CKeywordSearch::FromAnswers(L"", L"secret\u00FF");
  hits.clear();
  EXPECT_FALSE(wordsOnly.DoesPrivacyDataOccur(L"a=secret", hits));
  EXPECT_TRUE(hits.empty());
}

TEST(KeywordSearchTest, FetchListsStopsAtTheFirstQuestionWithoutAnswer) {
  struct Case {
    const char* what;
    Outcome badWords;
    Outcome privacy;
    bool complete;
    std::size_t badCount;
    std::size_t itemCount;
    std::size_t privacyAsked;
  } cases[] = {
      {"both answered", Outcome::Answer, Outcome::Answer, true, 1, 1, 1},
      {"no bad words: nothing, and privacy not asked", Outcome::NoAnswer, Outcome::Answer, false, 0, 0, 0},
      {"no privacy data: the bad words stay", Outcome::Answer, Outcome::NotReached, false, 1, 0, 1},
  };
  for (const auto& c : cases) {
    CScriptedClientQuestions client;
    client.AnswerExact(L"PX:fetchbadwords", L"bad\u00FF", c.badWords);
    client.AnswerExact(L"PX:fetchprivacydata", L"me\u00FD1\u00FF", c.privacy);
    CKeywordSearch search = CKeywordSearch::FromAnswers(L"old\u00FF", L"old\u00FD1\u00FF");
    EXPECT_EQ(search.FetchLists(client), c.complete) << c.what;
    EXPECT_EQ(search.BadTerms().Words().size(), c.badCount) << c.what;
    EXPECT_EQ(search.PrivacyItems().size(), c.itemCount) << c.what;
    EXPECT_EQ(client.CountAsked(L"PX:fetchprivacydata"), c.privacyAsked) << c.what;
    EXPECT_EQ(search.FindBadWord(L"bad").has_value(), c.badCount == 1) << c.what;
  }
}

}  // namespace
}  // namespace core::service
