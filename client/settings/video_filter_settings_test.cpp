#include "client/settings/video_filter_settings.h"

#include <gtest/gtest.h>

#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "platform/text/codec.h"

namespace client::settings {
namespace {

std::string VideoUtf8(const std::wstring& text) { return platform::text::WideToUtf8(text); }

TEST(VideoPatternTest, PatternWalk) {
  struct {
    std::wstring path, pattern;
    bool matched;
    std::wstring show, episode, id;
  } cases[] = {
      {L"/watch/the-show?x=1", L"/watch/%showname%", true, L"the-show?x=1", L"", L""},
      {L"/show/abc", L"/show/%showname%/", true, L"abc", L"", L""},
      {L"/show/abc/more", L"/show/%showname%/", true, L"abc", L"", L""},
      {L"/e/abc", L"/e/%showname%/x", false, L"", L"", L""},
      {L"/e/abc/x", L"/e/%showname%/x", true, L"abc", L"", L""},
      {L"/v/12/name/ep", L"/v/%video_id%/%showname%/%episodename%", true, L"name", L"ep", L"12"},
      {L"/v/12/a/skip/b", L"/v/%video_id%/%x%/%skip%/%showname%", true, L"b", L"", L"12"},
      {L"/s/first/second", L"/s/%showname%/%showname%", true, L"second", L"", L""},
      {L"/wat", L"/watch/%showname%", true, L"", L"", L""},
      {L"/other/x", L"/watch/%showname%", false, L"", L"", L""},
      {L"/open/abc", L"/open/%showname", false, L"", L"", L""},
      {L"/open/abc", L"/open/%", false, L"", L"", L""},
      {L"", L"/watch/%showname%", false, L"", L"", L""},
  };
  for (const auto& c : cases) {
    VideoMatch match;
    EXPECT_EQ(MatchVideoPattern(c.path, c.pattern, match), c.matched) << VideoUtf8(c.path + L" " + c.pattern);
    EXPECT_EQ(match.showName, c.show) << VideoUtf8(c.path + L" " + c.pattern);
    EXPECT_EQ(match.episodeName, c.episode);
    EXPECT_EQ(match.videoId, c.id);
  }
}

TEST(VideoPatternTest, CategoryMaskAndTitles) {
  EXPECT_EQ(ParseCategoryMask(L""), 0u);
  EXPECT_EQ(ParseCategoryMask(L"101"), 0b101u);
  EXPECT_EQ(ParseCategoryMask(std::wstring(39, L'0') + L"1"), kUncategorisedShowBit);
  EXPECT_EQ(ParseCategoryMask(std::wstring(70, L'1')), ~std::uint64_t{0});

  struct {
    std::wstring in;
    std::size_t max;
    bool capitalise;
    std::wstring out;
  } cases[] = {
      {L"  the_big-show+night ", 80, false, L"the big show night"},
      {L"the_big-show", 80, true, L"The Big Show"},
      {L"it%u2019s a%e2%80%93b~\u00e9\x01", 80, false, L"it's a-b"},
      {L"one two three", 9, false, L"one two..."},
      {L"abcdefghijkl", 5, false, L"abcde"},
  };
  for (auto& c : cases) {
    std::wstring title = c.in;
    CleanVideoTitle(title, c.max, c.capitalise);
    EXPECT_EQ(title, c.out) << VideoUtf8(c.in);
  }
}

class VideoSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteDataFileText(GetVideoPatternsPath(),
                                  L"[VIDEO-PATTERNS]\ntv.com,/watch/%showname%\n Video.Example , /V/%showname%/\n\n"
                                  L"[video-delimiters]\n-\n_\n[video-patterns]\n",
                                  true));
    m_settings.ReadPatterns(GetVideoPatternsPath());
  }
  VideoFilterSettings m_settings;
};

TEST_F(VideoSettingsTest, ShowsAreJudgedByTheirCategories) {
  ASSERT_EQ(m_settings.Patterns().size(), 2u);
  EXPECT_EQ(m_settings.Patterns()[1].domain, L"video.example");
  EXPECT_EQ(m_settings.Patterns()[1].pattern, L"/v/%showname%/");
  EXPECT_EQ(m_settings.Delimiters(), (std::vector<std::wstring>{L"-", L"_"}));

  std::wstring name = L" big-bad_wolf show! ";
  m_settings.EscapeReservedCharacters(name);
  EXPECT_EQ(name, L"big/bad/wolf/show%2521");

  std::vector<std::wstring> asked;
  std::optional<std::uint64_t> answer = 0;
  const VideoCategorizer categorize = [&](const std::wstring& address) {
    asked.push_back(address);
    return answer;
  };
  std::uint64_t mask = 77;
  std::wstring title = L"untouched";
  // Blocked categories default to none; bit 39 stands for an empty answer.
  EXPECT_EQ(m_settings.MatchUrl({L"http://WWW.TV.com/watch/Some-Show?x", L"tv", L"com"}, mask, title, categorize),
            kVideoAllowed);
  EXPECT_EQ(title, L"some-show");
  EXPECT_EQ(mask, kUncategorisedShowBit);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], L"http://videofilter.brackwater.com/some/show");

  answer = std::nullopt;
  EXPECT_EQ(m_settings.MatchUrl({L"http://video.example/v/x", L"video", L"example"}, mask, title, categorize),
            kVideoNotCategorised);

  mask = 77;
  title = L"untouched";
  for (const VisitedUrl& url : {VisitedUrl{L"http://10.0.0.1/watch/x", L"", L"", true},
                                VisitedUrl{L"http://other.com/watch/x", L"other", L"com"}}) {
    EXPECT_EQ(m_settings.MatchUrl(url, mask, title, categorize), kVideoAllowed);
    EXPECT_EQ(title, L"untouched");
    EXPECT_EQ(mask, 77u);
  }
  EXPECT_EQ(m_settings.MatchUrl({L"http://tv.com/other", L"tv", L"com"}, mask, title, categorize), kVideoAllowed);
  EXPECT_EQ(title, L"");
  EXPECT_EQ(asked.size(), 2u);
}

TEST(VideoSettingsBlockTest, BlockedCategoryBlocks) {
  ASSERT_TRUE(WriteDataFileText(GetVideoPatternsPath(), L"[video-patterns]\ntv.com,/watch/%showname%\n", true));
  common::fieldtext::PrefsText prefs;
  // A short mask: the bits it does not reach are clear.
  prefs.Assign(L"|user|anna<BR>|catmask|0001<BR>|logvideo|Yes<BR>");
  VideoFilterSettings settings;
  settings.ReadSwitches(prefs);
  settings.ReadPatterns(GetVideoPatternsPath());
  EXPECT_TRUE(settings.ShouldLogVideo());
  EXPECT_EQ(settings.BlockedCategories(), 8u);
  struct {
    std::optional<std::uint64_t> answer;
    int result;
  } cases[] = {{8, kVideoBlocked}, {8 | 1, kVideoBlocked}, {1, kVideoAllowed}, {0, kVideoAllowed},
               {std::uint64_t{1} << 63, kVideoAllowed}, {std::nullopt, kVideoNotCategorised}};
  for (const auto& c : cases) {
    std::uint64_t mask = 0;
    std::wstring title;
    EXPECT_EQ(settings.MatchUrl({L"http://tv.com/watch/x", L"tv", L"com"}, mask, title,
                                [&](const std::wstring&) { return c.answer; }),
              c.result);
  }
}

}  // namespace
}  // namespace client::settings
