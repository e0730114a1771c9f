#include "core/service/content/privacy_data_item.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/service/content/privacy_item_search.h"

namespace core::service {
namespace {

TEST(PrivacyDataItemTest, MakesPartsAndWindowsByMode) {
  const auto words = PrivacyDataItem::Make(L" ann  lee ", 3);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->parts, (std::vector<std::wstring>{L"ann", L"lee"}));
  EXPECT_EQ(words->pieceCount, 5u);  // empty pieces count
  EXPECT_EQ(words->Window(), 100u);

  const auto chars = PrivacyDataItem::Make(L"12 34", 2);
  ASSERT_TRUE(chars);
  EXPECT_EQ(chars->parts, (std::vector<std::wstring>{L"1", L"2", L" ", L"3", L"4"}));
  EXPECT_EQ(chars->Window(), 5u + 3u);

  // Without a part an item would be found in every text.
  EXPECT_FALSE(PrivacyDataItem::Make(L"", 2));
  EXPECT_FALSE(PrivacyDataItem::Make(L"   ", 1));
  EXPECT_FALSE(PrivacyDataItem::Make(L"", 7));
}

TEST(PrivacyDataItemTest, CountsPartsInOrderWithinTheWindow) {
  const auto item = *PrivacyDataItem::Make(L"a b c", 1);
  struct Case {
    const char* what;
    std::wstring text;
    std::size_t window;
    std::size_t count;
  } cases[] = {
      {"all in order", L"a b c", 10, 3},
      {"a part at the very start is found", L"abc", 10, 3},
      {"parts must follow one another", L"cba", 10, 1},
      {"the count ends at the first missing part", L"a c", 10, 1},
      {"too far: starts over after the first part", L"a....b.c ab c", 4, 3},
      {"too far, then missing after the next start", L"a.....b a", 3, 1},
      {"too far at every start", L"a.....b.....c", 3, 0},
      {"a part one past the previous one", L"aa", 10, 1},
      {"no first part", L"bc", 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(item.CountPartsInWindow(c.text, 0, c.window), c.count) << c.what;
}

// The fast search must decide exactly as the plain count does.
TEST(PrivacyItemSearchTest, AgreesWithThePlainCountOnRandomTexts) {
  std::mt19937 random(11);
  const std::wstring alphabet = L"abcab ";
  auto make = [&](std::size_t length) {
    std::wstring text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<PrivacyDataItem> items;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      const std::int32_t mode = 1 + static_cast<std::int32_t>(random() % 3);
      if (auto item = PrivacyDataItem::Make(make(1 + random() % 7), mode)) items.push_back(std::move(*item));
    }
    // Windows short enough that near misses and fresh starts happen.
    const std::wstring text = make(random() % 250);
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].Occurs(text)) expected.push_back(i);
    }
    ASSERT_EQ(PrivacyItemSearch(items).Occurring(text), expected) << round;
  }
}

}  // namespace
}  // namespace core::service
