#include "client/requests/category_cache.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace client::requests {
namespace {

class CategoryCacheTest : public ::testing::Test {
 protected:
  std::int64_t m_now = 1'000'000;
  UrlCategoryCache MakeCache(CategoryCacheSettings settings = {}) {
    return UrlCategoryCache(settings, [this] { return m_now; });
  }
};

TEST_F(CategoryCacheTest, EntriesLiveWhileUsedAndKeepTheirFirstMask) {
  UrlCategoryCache cache = MakeCache();
  std::uint64_t mask = 0;
  EXPECT_FALSE(cache.Lookup(L"a.com/", mask));
  cache.Add(L"a.com/", 6);
  cache.Add(L"a.com/", 9);  // already cached: the mask stays
  ASSERT_TRUE(cache.Lookup(L"a.com/", mask));
  EXPECT_EQ(mask, 6u);
  for (int i = 0; i < 3; ++i) {  // each use renews the entry
    m_now += 7000;
    EXPECT_TRUE(cache.Lookup(L"a.com/", mask));
  }
  EXPECT_FALSE(cache.Lookup(L"A.com/", mask));  // keys compare with case
  m_now += 7201;
  EXPECT_FALSE(cache.Lookup(L"a.com/", mask));  // unused too long: dropped
  EXPECT_EQ(cache.SlotCount(), 0u);
}

TEST_F(CategoryCacheTest, FullCacheSweepsThenDisplaces) {
  UrlCategoryCache cache = MakeCache({true, 3, 100});
  cache.Add(L"old", 1);
  m_now += 200;
  cache.Add(L"b", 2);
  cache.Add(L"c", 3);
  cache.Add(L"d", 4);  // full: the sweep drops "old" first
  std::uint64_t mask = 0;
  EXPECT_FALSE(cache.Lookup(L"old", mask));
  EXPECT_EQ(cache.SlotCount(), 3u);
  cache.Add(L"e", 5);  // still full after the sweep: a slot is displaced
  EXPECT_EQ(cache.SlotCount(), 3u);
  EXPECT_TRUE(cache.Lookup(L"e", mask));
  EXPECT_EQ(mask, 5u);
}

TEST_F(CategoryCacheTest, ZeroLimitOrDisabledCachesNothing) {
  for (const CategoryCacheSettings settings : {CategoryCacheSettings{true, 0, 7200}, CategoryCacheSettings{false, 10, 7200}}) {
    UrlCategoryCache cache = MakeCache(settings);
    cache.Add(L"a", 1);
    std::uint64_t mask = 0;
    EXPECT_FALSE(cache.Lookup(L"a", mask));
    EXPECT_EQ(cache.SlotCount(), 0u);
  }
}

TEST(CategoryHashTest, HashesBlocksOfEight) {
  EXPECT_EQ(UrlCategoryCache::Hash(L""), 0u);
  // One block: the key padded with "a" to eight characters.
  EXPECT_EQ(UrlCategoryCache::Hash(L"ab"), UrlCategoryCache::Hash(L"abaaaaaa"));
  std::uint32_t v = 0;
  for (wchar_t c : std::wstring(L"abaaaaaa")) v = static_cast<std::uint32_t>(c) + v * 14159u;
  EXPECT_EQ(UrlCategoryCache::Hash(L"ab"), v ^ 0x10BBu);
}

TEST(NormalizeUrlTest, ImagesScriptsAndStylesGoByTheirFolder) {
  const struct {
    std::wstring in, out;
  } cases[] = {
      {L"http://a.com/img/x.PNG", L"http://a.com/img"},
      {L"http://a.com/s/app.js", L"http://a.com/s"},
      {L"http://a.com/img/x.png?size=2", L"http://a.com/img/x.png?size=2"},
      {L"http://a.com/page.html", L"http://a.com/page.html"},
      {L"http://a.com/", L"http://a.com/"},
  };
  for (const auto& c : cases) {
    std::wstring url = c.in;
    NormalizeUrlForCategorization(url);
    EXPECT_EQ(url, c.out) << c.in;
  }
}

// A categorisation server as scripted answers: each query takes the next;
// an empty optional is a failed exchange.
class ScriptedComms : public CategorizationComms {
 public:
  std::deque<bool> connects;  // empty: connecting succeeds
  std::deque<std::optional<std::wstring>> answers;
  std::vector<std::wstring> queries;
  int drops = 0;

  bool Connect(Deadline) override {
    if (connects.empty()) return true;
    const bool ok = connects.front();
    connects.pop_front();
    return ok;
  }
  bool Query(const std::wstring& url, std::wstring& reply, Deadline) override {
    queries.push_back(url);
    if (answers.empty()) return false;
    const auto answer = answers.front();
    answers.pop_front();
    if (!answer) return false;
    reply = *answer;
    return true;
  }
  void Drop() override { ++drops; }
};

class CategorizeTest : public ::testing::Test {
 protected:
  UrlCategoryCache m_cache{CategoryCacheSettings{}};
  ScriptedComms m_comms;
  int m_waits = 0;
  bool m_loggedIn = true;
  CategorizeContext Context() {
    return {m_cache, m_comms, [this] { return m_loggedIn; }, [this] { ++m_waits; }, std::nullopt};
  }
};

TEST_F(CategorizeTest, AsksOncePerKeyAndKeysImagesByFolder) {
  m_comms.answers = {L"4", L"-1"};
  std::uint64_t mask = 0;
  ASSERT_TRUE(CategorizeURL(usagelog::CUrlRecord(L"http://a.com/img/x.png"), mask, Context()));
  EXPECT_EQ(mask, 4u);
  ASSERT_TRUE(CategorizeURL(usagelog::CUrlRecord(L"http://a.com/img/y.gif"), mask, Context()));  // same folder: cached
  EXPECT_EQ(mask, 4u);
  EXPECT_EQ(m_comms.queries, std::vector<std::wstring>{L"http://a.com/img"});
  // "https://" keeps its "/" after the first seven characters: another key.
  ASSERT_TRUE(CategorizeURL(usagelog::CUrlRecord(L"https://a.com/img/x.png"), mask, Context()));
  EXPECT_EQ(mask, ~std::uint64_t{0});
  EXPECT_EQ(m_comms.queries.size(), 2u);
}

TEST_F(CategorizeTest, FailedQueriesReconnectAndFiveFailuresFail) {
  m_comms.answers = {std::nullopt, std::nullopt, L"8"};
  std::uint64_t mask = 0;
  ASSERT_TRUE(CategorizeURL(usagelog::CUrlRecord(L"http://b.com/"), mask, Context()));
  EXPECT_EQ(mask, 8u);
  EXPECT_EQ(m_comms.drops, 2);

  m_comms.queries.clear();
  m_comms.answers.clear();
  EXPECT_FALSE(CategorizeURL(usagelog::CUrlRecord(L"http://c.com/"), mask, Context()));
  EXPECT_EQ(m_comms.queries.size(), 5u);
}

TEST_F(CategorizeTest, EmptyAnswerIsAFailureAndNotCached) {
  m_comms.answers = {L"", L"", L"", L"", L""};
  std::uint64_t mask = 99;
  EXPECT_FALSE(CategorizeURL(usagelog::CUrlRecord(L"http://d.com/"), mask, Context()));
  EXPECT_EQ(m_cache.SlotCount(), 0u);
}

TEST_F(CategorizeTest, OnlyADecimalNumberIsAMask) {
  const struct {
    const wchar_t* reply;
    std::optional<std::uint64_t> mask;
  } cases[] = {
      {L"12", 12u},
      {L" 4\r\n", 4u},
      {L"-1", ~std::uint64_t{0}},
      {L"+8", 8u},
      {L"0", 0u},
      {L"9223372036854775807", 0x7FFFFFFFFFFFFFFFu},
      {L"-9223372036854775808", 0x8000000000000000u},
      {L"9223372036854775808", std::nullopt},
      {L"000000000000000000012", 12u},
      {L"-0", 0u},
      {L"+-1", std::nullopt},
      {L"+logged", std::nullopt},
      {L"12abc", std::nullopt},
      {L"", std::nullopt},
      {L"-", std::nullopt},
      {L"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadCategoryMask(c.reply), c.mask) << ::testing::PrintToString(std::wstring(c.reply));

  // Answers that are no masks are failed queries: dropped, asked again.
  m_comms.answers = {L"+logged", L"ERR", L"16"};
  std::uint64_t mask = 0;
  ASSERT_TRUE(CategorizeURL(usagelog::CUrlRecord(L"http://f.com/"), mask, Context()));
  EXPECT_EQ(mask, 16u);
  EXPECT_EQ(m_comms.drops, 2);
  m_comms.answers = {L"x", L"x", L"x", L"x", L"x"};
  EXPECT_FALSE(CategorizeURL(usagelog::CUrlRecord(L"http://g.com/"), mask, Context()));
  EXPECT_EQ(m_cache.SlotCount(), 1u);  // f.com's answer only
}

TEST_F(CategorizeTest, NoUserOrNoServerFails) {
  std::uint64_t mask = 0;
  m_loggedIn = false;
  EXPECT_FALSE(CategorizeURL(usagelog::CUrlRecord(L"http://e.com/"), mask, Context()));
  m_loggedIn = true;
  m_comms.connects = {false, false};
  EXPECT_FALSE(CategorizeURL(usagelog::CUrlRecord(L"http://e.com/"), mask, Context()));
  EXPECT_EQ(m_waits, 1);  // one retry after the wait
  m_comms.connects = {false, true};
  m_comms.answers = {L"2"};
  EXPECT_TRUE(CategorizeURL(usagelog::CUrlRecord(L"http://e.com/"), mask, Context()));
  EXPECT_TRUE(m_comms.queries.size() == 1);
}

}  // namespace
}  // namespace client::requests
