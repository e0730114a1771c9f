#include "client/requests/url_decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/requests/request_protocol.h"
#include "client/requests/testing/video_feed_standin.h"
#include "client/requests/youtube_checker.h"
#include "client/server/service_overrides.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace client::requests {
namespace {

constexpr std::uint64_t Bit(int n) { return std::uint64_t{1} << n; }

// A member's rules: the category masks the categoriser knows, the usage
// records and alerts the decision hands on.
class UrlDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UrlDecisionHooks hooks;
    hooks.categorize = [this](const usagelog::CUrlRecord& url, std::uint64_t& mask) {
      ++m_queries;
      const auto it = m_categories.find(url.domain);
      if (it == m_categories.end()) return false;
      mask = it->second;
      return true;
    };
    hooks.customerServiceMode = [this] { return m_customerService; };
    hooks.safeSearchOn = [this] { return m_safeSearch; };
    hooks.usageLoggingOn = [this] { return m_usageLogging; };
    hooks.checkAlert = [this](const std::wstring& site, std::uint64_t mask) { m_alerts.push_back({site, mask}); };
    hooks.submitUsage = [this](const usagelog::CUsageLogRequest& r) {
      m_kinds.push_back(r.Kind());
      if (r.Kind() == usagelog::UsageLog_URL) m_records.push_back(static_cast<const usagelog::CUsageLogRequestURL&>(r));
      if (r.Kind() == usagelog::UsageLog_Media) m_media.push_back(static_cast<const usagelog::CUsageLogRequestMedia&>(r));
    };
    hooks.shouldLogVideo = [this] { return m_logVideo; };
    hooks.youTubeSetting = [this] { return m_youTube; };
    SetUrlDecisionHooks(std::move(hooks));
  }
  void TearDown() override { SetUrlDecisionHooks({}); }

  std::map<std::wstring, std::uint64_t> m_categories = {
      {L"news", 0},                 {L"casino", Bit(1) | Bit(40)}, {L"google", Bit(6)},
      {L"bing", Bit(3)},            {L"allowed", Bit(1)},          {L"denied", 0},
      {L"everyone", Bit(1)},        {L"forall", Bit(1)},
  };
  bool m_customerService = false;
  bool m_safeSearch = false;
  bool m_usageLogging = true;
  int m_queries = 0;
  std::vector<std::pair<std::wstring, std::uint64_t>> m_alerts;
  bool m_logVideo = true;
  std::wstring m_youTube = L"Y";  // the session's answer while nobody is logged in
  std::vector<int> m_kinds;
  std::vector<usagelog::CUsageLogRequestURL> m_records;
  std::vector<usagelog::CUsageLogRequestMedia> m_media;
};

TEST_F(UrlDecisionTest, DecisionTableWithReplyMarksAndRecords) {
  struct Case {
    const char* name;
    std::wstring url;
    bool blocking;
    std::uint64_t catMask;
    int code;
    std::wstring reply;  // as the request protocol words it
    int records;         // URL usage records handed on
    bool recordBlocked;
    std::wstring recordDetail;  // the category text the record logs
  };
  const Case cases[] = {
      {"uncategorised page passes", L"http://news.com/", true, Bit(1), 0, L"N allowx#", 1, false, L"0"},
      {"blocked category", L"http://www.casino.com/", true, Bit(40), 3, L"Y cat&cat=1,40,#", 1, true,
       L"1099511627778"},
      {"blocked category, monitor only", L"http://www.casino.com/", false, Bit(40), 0, L"N allowx&cat=1,40,#", 1,
       true, L"1099511627778"},
      {"category not blocked", L"http://casino.com/", true, Bit(2), 0, L"N allowx#", 1, false, L"1099511627778"},
      {"categorisation fails", L"http://unknown.org/", true, Bit(1), 4, L"Y nocat#", 0, false, L""},
      {"categorisation fails, monitor only", L"http://unknown.org/", false, Bit(1), 4, L"Y nocat#", 0, false, L""},
      {"user's allow override", L"http://allowed.com/", true, Bit(1), 1, L"N ovr#", 1, false, L"ovr"},
      {"global allow override", L"http://www.forall.com/", true, Bit(1), 2, L"N ovr#", 1, false, L"ovr"},
      {"user's deny override", L"http://denied.com/", true, 0, 6, L"Y ovr#", 1, true, L"ovr"},
      {"user's deny, monitor only", L"http://denied.com/", false, 0, 1, L"N ovr#", 1, true, L"ovr"},
      {"global deny, monitor only", L"http://globaldeny.com/", false, 0, 2, L"N ovr#", 1, true, L"ovr"},
      {"global deny", L"http://globaldeny.com/", true, 0, 7, L"Y govr#", 1, true, L"ovr"},
      {"global allow list", L"http://everyone.com/", true, Bit(1), 1, L"N ovr#", 1, false, L"ovr"},
      {"built-in site", L"https://www.kinshield.com/help", true, ~std::uint64_t{0}, 2, L"N ovr#", 1, false, L"ovr"},
      {"sign-up page before any override", L"https://secure.kinshield.com/signup/start", true, 0, 8, L"Y sgn#", 0,
       false, L""},
      {"search engine, safe search off", L"http://www.google.com/search?q=x", true, Bit(6) | Bit(3), 3,
       L"Y cat&cat=6,#", 1, true, L"64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_records.clear();
    UrlBlockingSettings settings(c.blocking, c.catMask);
    settings.Overrides().Allows().Add(L"allowed.com", false);
    settings.Overrides().Allows().Add(L"forall.com", true);
    settings.Overrides().Denies().Add(L"denied.com", false);
    settings.Overrides().Denies().Add(L"globaldeny.com", true);
    settings.Overrides().GlobalAllows().Add(L"everyone.com", true);
    std::wstring extra;
    const int code = settings.CheckSite(c.url, extra);
    EXPECT_EQ(code, c.code);
    std::wstring reply(UrlVerdictWord(code));
    reply += extra + L"#";
    EXPECT_EQ(reply, c.reply);
    ASSERT_EQ(static_cast<int>(m_records.size()), c.records);
    if (c.records > 0) {
      EXPECT_EQ(m_records[0].m_url.raw, c.url);
      EXPECT_EQ(m_records[0].m_blocked, c.recordBlocked);
      EXPECT_EQ(m_records[0].m_maskText, c.recordDetail);
    }
  }
}

TEST_F(UrlDecisionTest, SearchEngineFollowsSafeSearchUnlessBothMasksHoldTheAdultCategories) {
  const struct {
    std::uint64_t page, catMask;
    bool safeSearch;
    int code;
  } cases[] = {
      {Bit(3), Bit(3), true, 0},   {Bit(3), Bit(3), false, 3},  {Bit(6) | Bit(3), Bit(25) | Bit(3), true, 3},  // not the same adult bit
      {Bit(6), Bit(3) | Bit(6), true, 3}, {Bit(3), Bit(6), true, 0},  // no shared bit: allowed, alert recorded
  };
  for (const auto& c : cases) {
    m_categories[L"google"] = c.page;
    m_safeSearch = c.safeSearch;
    m_alerts.clear();
    UrlBlockingSettings settings(true, c.catMask);
    std::wstring extra;
    EXPECT_EQ(settings.CheckSite(L"http://www.google.com/search?q=x", extra), c.code) << c.page << "/" << c.catMask;
    // The search rule decides without an alert; a page outside the mask goes to the alert rules.
    EXPECT_EQ(m_alerts.size(), (c.page & c.catMask) ? 0u : 1u);
  }
}

// The session asks two profiles in turn about one text, and a decision may
// ask another while it runs: each answer is about its own URL.
TEST_F(UrlDecisionTest, ProfilesAskedInTurnOrInsideADecisionJudgeTheirOwnUrl) {
  UrlBlockingSettings first(true, Bit(1));
  UrlBlockingSettings second(true, Bit(40));
  const struct {
    UrlBlockingSettings* profile;
    const wchar_t* url;
    int code;
  } turns[] = {
      {&first, L"http://www.casino.com/", 3}, {&second, L"http://www.casino.com/", 3},
      {&second, L"http://news.com/", 0},      {&first, L"http://www.casino.com/", 3},
      {&first, L"http://bing.com/", 0},       {&second, L"http://unknown.org/", 4},
  };
  for (const auto& t : turns) {
    std::wstring extra;
    EXPECT_EQ(t.profile->CheckSite(t.url, extra), t.code) << t.url;
  }

  // The categoriser asks the second profile about another page the first
  // time it runs; the outer decision still judges and logs its own page.
  const UrlDecisionHooks plain = [&] {
    UrlDecisionHooks hooks;
    hooks.categorize = [this](const usagelog::CUrlRecord& url, std::uint64_t& mask) {
      const auto it = m_categories.find(url.domain);
      if (it == m_categories.end()) return false;
      mask = it->second;
      return true;
    };
    hooks.checkAlert = [this](const std::wstring& site, std::uint64_t mask) { m_alerts.push_back({site, mask}); };
    hooks.submitUsage = [this](const usagelog::CUsageLogRequest& r) {
      if (r.Kind() == usagelog::UsageLog_URL) m_records.push_back(static_cast<const usagelog::CUsageLogRequestURL&>(r));
    };
    return hooks;
  }();
  UrlDecisionHooks nesting = plain;
  bool asked = false;
  int innerCode = -1;
  nesting.categorize = [&](const usagelog::CUrlRecord& url, std::uint64_t& mask) {
    if (!asked) {
      asked = true;
      std::wstring innerExtra;
      innerCode = second.CheckSite(L"http://news.com/inner", innerExtra);
    }
    return plain.categorize(url, mask);
  };
  SetUrlDecisionHooks(nesting);
  m_records.clear();
  m_alerts.clear();
  std::wstring extra;
  EXPECT_EQ(first.CheckSite(L"http://www.casino.com/outer", extra), 3);
  EXPECT_EQ(innerCode, 0);
  ASSERT_EQ(m_records.size(), 2u);
  EXPECT_EQ(m_records[0].m_url.raw, L"http://news.com/inner");
  EXPECT_EQ(m_records[1].m_url.raw, L"http://www.casino.com/outer");
  EXPECT_EQ(extra, L"&cat=1,40,");
  // The alert rules see each decision's own site.
  ASSERT_EQ(m_alerts.size(), 2u);
  EXPECT_EQ(m_alerts[0].first, L"news.com");
  EXPECT_EQ(m_alerts[1].first, L"casino.com");
}

TEST_F(UrlDecisionTest, CustomerServiceModeDecidesSignUpPagesLikeAnyPage) {
  m_customerService = true;
  UrlBlockingSettings settings(true, Bit(1));
  std::wstring extra;
  EXPECT_EQ(settings.CheckSite(L"http://www.kinshield-classic.com/signup/gosignup.asp", extra),
            settings::LWB_Allow_OverrideGlobal);  // a built-in site
}

TEST_F(UrlDecisionTest, AlertSeesTheSiteAndTheMask) {
  UrlBlockingSettings settings(true, 0);
  std::wstring extra = L"untouched";
  EXPECT_EQ(settings.CheckSite(L"http://www.casino.com/x", extra), 0);
  EXPECT_EQ(extra, L"untouched");
  ASSERT_EQ(m_alerts.size(), 1u);
  EXPECT_EQ(m_alerts[0].first, L"casino.com");
  EXPECT_EQ(m_alerts[0].second, Bit(1) | Bit(40));
}

TEST_F(UrlDecisionTest, InstalledDecisionAnswersForTheDefaultProfile) {
  InstallUrlDecision();
  const auto policy = settings::MakeUrlPolicy(nullptr);
  settings::SetUrlPolicyFactory({});
  std::wstring extra;
  EXPECT_EQ(policy->CheckSite(L"http://www.casino.com/", extra, {}, nullptr), settings::LWB_Block_NotLoggedIn);
  EXPECT_EQ(policy->CheckSite(L"https://www.kinshield.com/", extra, {}, nullptr), settings::LWB_Allow_OverrideGlobal);
  EXPECT_EQ(m_queries, 0);  // nobody to categorise for
}

TEST(CategoryMarksTest, ListsSetBitsInAscendingOrder) {
  EXPECT_EQ(CategoryMarks(0), L"&cat=");
  EXPECT_EQ(CategoryMarks(Bit(1) | Bit(40)), L"&cat=1,40,");
  EXPECT_EQ(CategoryMarks(Bit(0) | Bit(63)), L"&cat=0,63,");
}

// A page view of the music store names an album or a programme; it is
// logged as a media record just before the visit, while video logging is on.
TEST_F(UrlDecisionTest, MusicStorePageViewsAreLoggedAsMedia) {
  const std::wstring metrics = L"http://" + MusicStoreMetricsHost() + L"/b/ss/";
  m_categories[L"musicstore"] = Bit(1);
  struct Case {
    const char* name;
    std::wstring url;
    bool logVideo;
    int media;  // media records
    int kind;
    std::wstring title, artist, album;
  };
  const Case cases[] = {
      {"album", metrics + L"?pageName=Album-12-The%20Band-Greatest%2FHits-x&v=1", true, 1, usagelog::CMediaInfo::Music,
       L"", L"The Band", L"Greatest/Hits"},
      {"movie, page name last", metrics + L"?a=1&pageName=Movie-7-Big%20Film", true, 1, usagelog::CMediaInfo::Video,
       L"Big Film", L"", L""},
      {"genre is no media", metrics + L"?pageName=Genre-1-Rock-x", true, 0, 0, L"", L"", L""},
      {"video logging off", metrics + L"?pageName=Album-1-A-B", false, 0, 0, L"", L"", L""},
      {"another host", L"http://www.musicstore.com/?pageName=Album-1-A-B", true, 0, 0, L"", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_kinds.clear();
    m_media.clear();
    m_logVideo = c.logVideo;
    UrlBlockingSettings settings(true, 0);
    std::wstring extra;
    EXPECT_EQ(settings.CheckSite(c.url, extra), settings::LWB_Allow);
    ASSERT_EQ(static_cast<int>(m_media.size()), c.media);
    ASSERT_EQ(m_kinds.back(), usagelog::UsageLog_URL) << "the visit is logged last";
    if (c.media == 0) continue;
    const usagelog::CUsageLogRequestMedia& m = m_media[0];
    EXPECT_EQ(m.m_media.m_Kind, c.kind);
    EXPECT_FALSE(m.m_blocked);
    // The record keeps the texts in their log form.
    usagelog::CMediaInfo plain = m.m_media;
    plain.UnescapeFromLog();
    EXPECT_EQ(plain.m_Text4, c.title);
    EXPECT_EQ(plain.m_Text1, c.artist);
    EXPECT_EQ(plain.m_Text2, c.album);
  }
}

TEST(MediaUrlParserTest, StoreEscapesAreUndoneInTheirOrder) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"a%2Fb", L"a/b"}, {L"a%2fb", L"a%2fb"}, {L"%2520", L"%20"}, {L"%28x%29%3B%26", L"(x);&"},
  };
  for (const auto& [in, out] : cases) {
    std::wstring text = in;
    MediaUrlParser::UrlDecodeMediaText(text);
    EXPECT_EQ(text, out);
  }
  EXPECT_EQ(MediaUrlParser::GetPageNameParam(L"http://h/?x=1"), L"");
}

// Video-site pages against the stand-in's video feed, served under the feed
// host's real name. The member's keyword lists hold "poker".
class VideoSiteDecisionTest : public UrlDecisionTest {
 protected:
  void SetUp() override {
    UrlDecisionTest::SetUp();
    ASSERT_EQ(m_feed.Start("videodecision"), "");
  }
  void TearDown() override {
    m_feed.StopService();
    UrlDecisionTest::TearDown();
  }

  // The road of a question: the pages looked up first, then the decision.
  int Decide(UrlBlockingSettings& settings, const std::wstring& url, std::wstring& extra) {
    const settings::VideoPageChecks pages =
        LookUpVideoPages(url, [this](const std::wstring& page, std::wstring& title, std::wstring& description,
                                     std::wstring& thumbnail) {
          ++m_lookUps;
          const auto poker = [](const std::wstring& text) { return text == L"poker"; };
          CYouTubeChecker checker(testing::VideoFeedStandIn::PatientConfig(), poker);
          const bool blocked = checker.CheckUrl(page, title, description, thumbnail);
          if (checker.LastFetchError() != 0) {
            m_fetchErrors += " " + platform::text::WideToUtf8(page) + ": error " +
                             std::to_string(checker.LastFetchError()) + ";";
          }
          return blocked;
        });
    return settings.CheckSite(url, extra, pages, nullptr);
  }

  testing::VideoFeedStandIn m_feed;
  int m_lookUps = 0;
  std::string m_fetchErrors;  // the feed fetches that failed, with their errors
};

TEST_F(VideoSiteDecisionTest, VideoPagesAreJudgedByTheFeed) {
  const std::wstring watch = L"http://www.youtube.com/watch?v=";
  const std::wstring user = L"http://www.youtube.com/user/";
  struct Case {
    const char* name;
    std::wstring setting;  // the member's video-site setting
    std::wstring url;
    bool blocking;
    int code;
    std::wstring reply;
    int lookUps;         // pages asked of the feed's checker
    bool recordBlocked;  // the URL record (always "ovr" or the page's empty mask)
    std::wstring recordDetail;
    std::wstring recordUrl;
    std::wstring mediaTitle;  // empty: no media record
    bool mediaBlocked;
  };
  const Case cases[] = {
      {"allowed video", L"Y", watch + L"cleanVid01", true, 0, L"N allowx#", 1, false, L"0", watch + L"cleanVid01",
       L"Counting with friends", false},
      {"restricted video", L"Y", watch + L"racyVid_02&feature=related", true, 10, L"Y yt#", 1, true, L"ovr",
       watch + L"racyVid_02&feature=related", L"Late show", true},
      {"keyword in the video's list", L"y", watch + L"pokerVid03", true, 10, L"Y yt#", 1, true, L"ovr",
       watch + L"pokerVid03", L"Poker night", true},
      {"unknown video", L"Y", watch + L"noSuchVid9", true, 10, L"Y yt#", 1, true, L"ovr", watch + L"noSuchVid9",
       L"", false},
      {"watch page outside the expected form", L"Y", L"https://www.youtube.com/watch?v=cleanVid01", true, 10,
       L"Y yt#", 1, true, L"ovr", L"https://www.youtube.com/watch?v=cleanVid01", L"", false},
      {"user page with a restricted upload", L"Y", user + L"badchannel", true, 10, L"Y yt#", 1, true, L"ovr",
       user + L"badchannel", L"YouTube User Page: badchannel", true},
      {"clean user page leaves no media", L"Y", user + L"goodchannel?feature=x", true, 0, L"N allowx#", 1, false,
       L"0", user + L"goodchannel?feature=x", L"", false},
      {"start page", L"Y", L"http://www.youtube.com/", true, 0, L"N allowx#", 1, false, L"0",
       L"http://www.youtube.com/", L"", false},
      {"non-video page of the site", L"Y", L"http://www.youtube.com/t/about", true, 0, L"N allowx#", 1, false, L"0",
       L"http://www.youtube.com/t/about", L"", false},
      // The page as received and as resolved (navigation mark cut) are two
      // addresses; each is asked once.
      {"navigation mark", L"Y", watch + L"cleanVid01&spf=navigate", true, 0, L"N allowx#", 2, false, L"0",
       watch + L"cleanVid01", L"Counting with friends", false},
      {"restricted video, monitor only", L"Y", watch + L"racyVid_02", false, 0, L"N allowx#", 1, true, L"ovr",
       watch + L"racyVid_02", L"Late show", true},
      // Without the filter setting the media step's own verdict still holds.
      {"setting off, allowed video", L"N", watch + L"cleanVid01", true, 0, L"N allowx#", 1, false, L"0",
       watch + L"cleanVid01", L"Counting with friends", false},
      {"setting off, restricted video", L"", watch + L"racyVid_02", true, 10, L"Y yt#", 1, true, L"ovr",
       watch + L"racyVid_02", L"Late show", true},
      {"setting off, navigation mark asks once", L"N", watch + L"cleanVid01&spf=navigate", true, 0, L"N allowx#", 1,
       false, L"0", watch + L"cleanVid01", L"Counting with friends", false},
      {"block-all setting, user page", L"b", user + L"cardchannel", true, 10, L"Y yt#", 1, true, L"ovr",
       user + L"cardchannel", L"YouTube User Page: cardchannel", true},
      // The site's name in capitals is still the site; the checker's own
      // page markers are exact, so it is no video page to them.
      {"site name in capitals", L"Y", L"http://WWW.YOUTUBE.COM/watch?v=racyVid_02", true, 0, L"N allowx#", 1, false,
       L"0", L"http://WWW.YOUTUBE.COM/watch?v=racyVid_02", L"", false},
      {"another site asks nothing", L"Y", L"http://news.com/watch?v=racyVid_02", true, 0, L"N allowx#", 0, false,
       L"0", L"http://news.com/watch?v=racyVid_02", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_youTube = c.setting;
    m_records.clear();
    m_media.clear();
    m_lookUps = 0;
    m_fetchErrors.clear();
    const int queries = m_queries;
    UrlBlockingSettings settings(c.blocking, ~std::uint64_t{0});
    std::wstring extra;
    const int code = Decide(settings, c.url, extra);
    EXPECT_EQ(code, c.code) << "failed feed fetches:" << m_fetchErrors;
    EXPECT_EQ(std::wstring(UrlVerdictWord(code)) + extra + L"#", c.reply);
    EXPECT_EQ(m_lookUps, c.lookUps);
    if (c.lookUps > 0) {
      EXPECT_EQ(m_queries, queries) << "a video-site page is not categorised";
    }
    ASSERT_EQ(m_records.size(), 1u);
    EXPECT_EQ(m_records[0].m_url.raw, c.recordUrl);
    EXPECT_EQ(m_records[0].m_blocked, c.recordBlocked);
    EXPECT_EQ(m_records[0].m_maskText, c.recordDetail);
    ASSERT_EQ(m_media.size(), c.mediaTitle.empty() ? 0u : 1u);
    if (c.mediaTitle.empty()) continue;
    usagelog::CMediaInfo plain = m_media[0].m_media;
    plain.UnescapeFromLog();
    EXPECT_EQ(plain.m_Kind, usagelog::CMediaInfo::Video);
    EXPECT_EQ(plain.m_Text4, c.mediaTitle);
    EXPECT_EQ(m_media[0].m_blocked, c.mediaBlocked);
    EXPECT_EQ(m_media[0].m_url.raw, c.recordUrl);
  }
}

TEST_F(VideoSiteDecisionTest, TheAllowedVideoKeepsItsDetailsForTheLog) {
  UrlBlockingSettings settings(true, 0);
  std::wstring extra;
  ASSERT_EQ(Decide(settings, L"http://www.youtube.com/watch?v=cleanVid01", extra), settings::LWB_Allow)
      << "failed feed fetches:" << m_fetchErrors;
  ASSERT_EQ(m_media.size(), 1u);
  usagelog::CMediaInfo plain = m_media[0].m_media;
  plain.UnescapeFromLog();
  EXPECT_EQ(plain.m_Text5, L"A song about numbers.");
  EXPECT_EQ(plain.m_Text6, L"https://i.ytimg.example/cleanVid01/default.jpg");
  ASSERT_EQ(m_alerts.size(), 1u) << "the alert rules see the page with no categories";
  EXPECT_EQ(m_alerts[0], std::make_pair(std::wstring(L"youtube.com"), std::uint64_t{0}));
}

// Every failure to look a page up blocks it: a feed that cannot be reached,
// and a page the decision needs that was never looked up.
TEST_F(VideoSiteDecisionTest, APageThatCannotBeLookedUpIsBlocked) {
  const std::wstring clean = L"http://www.youtube.com/watch?v=cleanVid01";
  UrlBlockingSettings settings(true, 0);
  for (const std::wstring setting : {L"Y", L"N"}) {
    SCOPED_TRACE(setting);
    m_youTube = setting;
    std::wstring extra;
    EXPECT_EQ(settings.CheckSite(clean, extra), settings::LWB_Block_YouTube) << "not looked up";
  }
  std::wstring extra;
  ASSERT_EQ(Decide(settings, clean, extra), settings::LWB_Allow) << "the feed answers; failed fetches:" << m_fetchErrors;
  m_feed.StopService();
  m_media.clear();
  for (const std::wstring setting : {L"Y", L"N"}) {
    SCOPED_TRACE(setting);
    m_youTube = setting;
    std::wstring extra;
    EXPECT_EQ(Decide(settings, clean, extra), settings::LWB_Block_YouTube) << "feed unreachable";
  }
  EXPECT_TRUE(m_media.empty());
}

}  // namespace
}  // namespace client::requests
