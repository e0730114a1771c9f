// A decision's context: the lists and flags it checks are taken at its first
// read of either and kept to its end, whatever a refresh or the session
// manager changes meanwhile; a context read only after a refresh (the login
// gate's first one) checks what that refresh brought.
#include "core/service/filter/filter_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/service/filter/testing/filter_test_support.h"
#include "core/service/sslsite/ssl_site_identity.h"

namespace core::service {
namespace {

using testing::Exact;

class FilterContextTest : public testing::FilterTest {
 protected:
  FilterContextTest() {
    m_scripted.SetRules(LoggedInRules());
    m_scripted.SetDefault(L"N allowx#");
  }

  // The client's bad words from now on.
  void SetBadWords(const std::wstring& list) {
    m_scripted.SetRules(LoggedInRules({Exact(L"PX:fetchbadwords", list)}));
  }

  CScriptedClientQuestions m_scripted;
  SSLSiteIdentity m_sites;
  const FilterSettings m_settings = FilterSettings::Defaults();
  CFilterAnswers m_answers{m_scripted, "http://denied.test"};
  std::atomic<std::uint64_t> m_features{0};
  CUserLists m_lists{m_scripted, m_features, nullptr, nullptr};
  WatchList m_watches;
  const FilterResources m_resources{m_scripted, m_sites, m_settings, m_answers, m_lists,
                                    m_watches, m_features, nullptr, nullptr};
};

TEST_F(FilterContextTest, KeepsTheListsAndFlagsOfItsFirstRead) {
  SetBadWords(L"casino\u00FF");
  ASSERT_TRUE(m_lists.RefreshUserData());
  FilterContext read(m_resources);
  FilterContext unread(m_resources);
  const FilterLists& checked = read.Lists();
  EXPECT_FALSE(read.FlagSet(FilterFeature_KeywordLists));

  SetBadWords(L"poker\u00FF");
  ASSERT_TRUE(m_lists.RefreshUserData());
  m_features.store(FilterFeature_KeywordLists);

  struct Case {
    const char* what;
    FilterContext& context;
    const wchar_t* term;
    bool switchedOff;
  } cases[] = {
      {"read before the refresh", read, L"casino", false},
      {"first read after it", unread, L"poker", true},
  };
  for (const Case& c : cases) {
    const FilterLists& lists = c.context.Lists();
    const std::optional<TermHit> hit = lists.keywords->FindBadWord(L"/casino/poker");
    ASSERT_TRUE(hit.has_value()) << c.what;
    EXPECT_EQ(hit->term, c.term) << c.what;
    EXPECT_EQ(c.context.FlagSet(FilterFeature_KeywordLists), c.switchedOff) << c.what;
  }
  EXPECT_EQ(&read.Lists(), &checked);
  EXPECT_EQ(checked.generation + 1, m_lists.Current()->generation);
}

// Each thread keeps the generations it read: a refresh made on another
// thread is still seen at the next read, and users' lists never mix, also
// when a thread reads more users' lists than it keeps.
TEST_F(FilterContextTest, EveryThreadSeesARefreshAtItsNextRead) {
  const std::shared_ptr<const FilterLists> before = m_lists.Current();
  EXPECT_EQ(m_lists.Current(), before);

  std::thread refresher([this] { EXPECT_TRUE(m_lists.RefreshUserData()); });
  refresher.join();
  const std::shared_ptr<const FilterLists> after = m_lists.Current();
  EXPECT_EQ(after->generation, before->generation + 1);
  EXPECT_EQ(before->generation, 0u);  // still whole for a decision that holds it

  std::vector<std::unique_ptr<CUserLists>> users;
  std::vector<const FilterLists*> first;
  for (int i = 0; i < 7; ++i) {
    users.push_back(std::make_unique<CUserLists>(m_scripted, m_features, nullptr, nullptr));
    first.push_back(users.back()->Current().get());
  }
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      EXPECT_EQ(users[i]->Current().get(), first[i]) << "user " << i << ", round " << round;
      EXPECT_NE(users[i]->Current().get(), after.get()) << "user " << i;
    }
  }
  EXPECT_EQ(m_lists.Current(), after);
}

}  // namespace
}  // namespace core::service
