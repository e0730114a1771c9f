#include "core/service/content/keyword_automaton.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text/compare.h"

namespace core::service {
namespace {

constexpr std::size_t kNone = KeywordAutomaton::kNone;

// What the automaton must agree with: a search of the lower-cased text.
std::vector<std::size_t> Naive(const std::vector<std::wstring>& patterns, std::wstring_view text, bool last) {
  const std::wstring lowered = common::text::ToLowerCopy(text);
  std::vector<std::size_t> positions;
  for (const std::wstring& pattern : patterns) {
    std::size_t at = pattern.empty() ? std::wstring::npos : (last ? lowered.rfind(pattern) : lowered.find(pattern));
    positions.push_back(at == std::wstring::npos ? kNone : at);
  }
  return positions;
}

TEST(KeywordAutomatonTest, FindsFirstAndLastPlacesOfOverlappingPatterns) {
  const std::vector<std::wstring> patterns = {L"he", L"she", L"his", L"hers", L"", L"e", L"HE", L"he", L"\u00e9t\u00e9"};
  const std::wstring text = L"uSHErs and HIS hers \u00e9t\u00e9 ushe";
  const KeywordAutomaton forward(patterns);
  const KeywordAutomaton backward(patterns, KeywordAutomaton::Direction::Backward);
  std::vector<std::size_t> first;
  std::vector<std::size_t> last;
  forward.Scan(text, first);
  backward.Scan(text, last);
  EXPECT_EQ(first, Naive(patterns, text, false));
  EXPECT_EQ(last, Naive(patterns, text, true));
  // An empty pattern and one with capitals never occur.
  EXPECT_EQ(first[4], kNone);
  EXPECT_EQ(first[6], kNone);
  // Equal patterns share their place.
  EXPECT_EQ(first[0], first[7]);
}

TEST(KeywordAutomatonTest, AgreesWithAPlainSearchOnRandomTexts) {
  std::mt19937 random(7);
  const std::wstring alphabet = L"abAB c";
  auto make = [&](std::size_t length) {
    std::wstring text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::wstring> patterns;
    const std::size_t count = 1 + random() % 12;
    for (std::size_t i = 0; i < count; ++i) patterns.push_back(common::text::ToLowerCopy(make(1 + random() % 4)));
    const std::wstring text = make(random() % 60);
    std::vector<std::size_t> first;
    std::vector<std::size_t> last;
    KeywordAutomaton(patterns).Scan(text, first);
    KeywordAutomaton(patterns, KeywordAutomaton::Direction::Backward).Scan(text, last);
    ASSERT_EQ(first, Naive(patterns, text, false)) << round;
    ASSERT_EQ(last, Naive(patterns, text, true)) << round;
  }
}

TEST(KeywordAutomatonTest, NoPatternsFindNothing) {
  std::vector<std::size_t> positions{1, 2};
  KeywordAutomaton().Scan(L"text", positions);
  EXPECT_TRUE(positions.empty());
  KeywordAutomaton({L""}).Scan(L"text", positions);
  EXPECT_EQ(positions, std::vector<std::size_t>{kNone});
}

}  // namespace
}  // namespace core::service
