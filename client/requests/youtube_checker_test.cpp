#include "client/requests/youtube_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/server/service_overrides.h"
#include "common/xml/xml.h"
#include "client/requests/testing/video_feed_standin.h"
#include "tests/standin/standin_store.h"

namespace client::requests {
namespace {

constexpr const char* kFeedHost = testing::VideoFeedStandIn::kFeedHost;

// The stand-in serves the video feed under the feed host's real name, with a
// CA made for the run.
class YouTubeCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_feed.Start("videofeed"), ""); }

  CYouTubeChecker Checker(VideoSiteConfig config = testing::VideoFeedStandIn::PatientConfig()) {
    return CYouTubeChecker(config, [](const std::wstring& text) { return text == L"poker"; });
  }

  testing::VideoFeedStandIn m_feed;
};

TEST_F(YouTubeCheckerTest, TheFeedDecidesThePage) {
  const std::wstring kept = L"kept";
  const std::wstring userTitle = L"YouTube User Page";
  const std::wstring userText = L"This is a YouTube user page that contains inappropriate content for some users.";
  const struct {
    const char* name;
    std::wstring url;
    bool blocked;
    std::wstring title, description, thumbnail;
  } cases[] = {
      {"start page", L"http://www.youtube.com/", false, kept, kept, kept},
      {"clean video", L"http://www.youtube.com/watch?v=cleanVid01&feature=related", false, L"Counting with friends",
       L"A song about numbers.", L"https://i.ytimg.example/cleanVid01/default.jpg"},
      {"restricted video keeps its details", L"http://www.youtube.com/watch?v=racyVid_02", true, L"Late show",
       L"Not for children.", L"https://i.ytimg.example/racyVid_02/default.jpg"},
      {"keyword in the video's list", L"http://www.youtube.com/watch?v=pokerVid03", true, L"Poker night",
       L"Cards and chips.", L""},
      {"unknown video", L"http://www.youtube.com/watch?v=noSuchVid9", true, kept, kept, kept},
      {"watch page over https is not the expected form", L"https://www.youtube.com/watch?v=cleanVid01", true, kept,
       kept, kept},
      {"clean user page empties the details", L"http://www.youtube.com/user/goodchannel?feature=x", false, L"", L"",
       L""},
      {"user with a restricted upload", L"http://www.youtube.com/user/badchannel", true, userTitle + L": badchannel",
       userText, kept},
      {"user with a keyword", L"http://www.youtube.com/user/cardchannel", true, userTitle + L": cardchannel",
       userText, kept},
      {"user page without a name", L"http://www.youtube.com/user/", true, userTitle, userText, kept},
      // The name stays one path segment: it cannot reach another user's feed.
      {"name with a slash and a fragment", L"http://www.youtube.com/user/goodchannel/uploads#", true,
       userTitle + L": goodchannel/uploads#", userText, kept},
  };
  for (const auto& c : cases) {
    std::wstring title = kept, description = kept, thumbnail = kept;
    CYouTubeChecker checker = Checker();
    EXPECT_EQ(checker.CheckUrl(c.url, title, description, thumbnail), c.blocked)
        << c.name << ", the feed's fetch error " << checker.LastFetchError();
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(description, c.description) << c.name;
    EXPECT_EQ(thumbnail, c.thumbnail) << c.name;
  }
  // The feed is asked as the suite's programs ask.
  bool sawFeed = false;
  for (const tests::standin::LoggedRequest& request : m_feed.store().Requests()) {
    if (request.route != "videofeed") continue;
    sawFeed = true;
    EXPECT_EQ(request.agent, "RUV 1.0");
    EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  }
  EXPECT_TRUE(sawFeed);
}

TEST_F(YouTubeCheckerTest, AStalledFeedBlocksWithinItsTimeOut) {
  VideoSiteConfig config;
  config.stallTimeoutMs = 1000;
  config.transferTimeoutMs = 3000;
  std::wstring title, description, thumbnail;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Checker(config).CheckUrl(L"http://www.youtube.com/watch?v=stallVid04", title, description, thumbnail));
  EXPECT_TRUE(Checker(config).CheckUrl(L"http://www.youtube.com/user/slowchannel", title, description, thumbnail));
  // Only a bound far above the time-outs: the stalled feed never answers
  // before the service stops, so without them the checks would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(YouTubeCheckerPartsTest, VideoIdsAndUserNamesComeFromTheUrl) {
  const struct {
    std::wstring url, id, user;
  } cases[] = {
      {L"http://www.youtube.com/watch?v=abc&list=x", L"abc", L""},
      {L"http://www.youtube.com/watch?v=&abc", L"&abc", L""},  // an "&" first does not end it
      {L"http://www.youtube.com/v/xyz?fs=1", L"xyz?fs=1", L""},
      {L"http://a.example/player?video_id=q1&x", L"q1", L""},
      {L"http://www.youtube.com/", L"INVALID", L""},
      {L"http://www.youtube.com/user/kid?feature=x", L"INVALID", L"kid"},
      {L"http://www.youtube.com/user/kid", L"INVALID", L"kid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CYouTubeChecker::GetVideoId(c.url), c.id) << c.url;
    EXPECT_EQ(CYouTubeChecker::GetUserName(c.url), c.user) << c.url;
  }
}

TEST(YouTubeCheckerPartsTest, KeywordListsTrimEveryPartButTheFirst) {
  std::vector<std::wstring> asked;
  CYouTubeChecker checker({}, [&](const std::wstring& text) {
    asked.push_back(text);
    return false;
  });
  EXPECT_FALSE(checker.MatchKeywordList(L" a , b,,c ,"));
  EXPECT_EQ(asked, (std::vector<std::wstring>{L" a ", L"b", L"c"}));
}

TEST(YouTubeCheckerPartsTest, FeedTextsAreReadFromTheEntry) {
  const std::wstring longText = std::wstring(240, L'x') + L" tail of the description that goes on" +
                                std::wstring(30, L'y');
  const struct {
    const char* name;
    std::wstring feed;
    bool loads;
    std::wstring content;
    bool restricted;
  } cases[] = {
      {"not xml", L"Video not found\n", false, L"", false},
      {"short", L"<?xml version='1.0'?><entry><content>short</content></entry>", true, L"short", false},
      {"long is cut before a blank", L"<?xml version='1.0'?><entry><content>" + longText + L"</content></entry>",
       true, std::wstring(240, L'x') + L" tail of...", false},
      {"rating 1", L"<?xml version='1.0'?><entry xmlns:media='m'><media:group><media:rating>1</media:rating>"
                   L"</media:group></entry>",
       true, L"", true},
      {"rating 0", L"<?xml version='1.0'?><entry xmlns:media='m'><media:group><media:rating>0</media:rating>"
                   L"</media:group></entry>",
       true, L"", false},
      {"does not parse", L"<?xml version='1.0'?><entry><content>", true, L"", false},
  };
  for (const auto& c : cases) {
    CXML document;
    EXPECT_EQ(CYouTubeChecker::LoadFeed(document, c.feed), c.loads) << c.name;
    if (!c.loads) continue;
    EXPECT_EQ(CYouTubeChecker::GetContent(document), c.content) << c.name;
    EXPECT_EQ(CYouTubeChecker::IsRestricted(document), c.restricted) << c.name;
  }
}

}  // namespace
}  // namespace client::requests
