// The filter's content rules with the client played in-process: packet
// rules and protocol monitoring, bad words, private data in URLs and POST
// bodies, and the safe-search redirect.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/service/connection/stream_buffer.h"
#include "core/service/content/post_body.h"
#include "core/service/filter/testing/filter_test_support.h"
#include "platform/base/blocking_check.h"

namespace core::service {
namespace {

using testing::Exact;
using testing::FilterTest;
using testing::Outcome;
using testing::Prefix;
using testing::Rule;

std::string Post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: form.test\r\n" + headers + "\r\n" + body;
}

class ContentFilterTest : public FilterTest {
 protected:
  // A logged-in user whose client allows every site and answers the list
  // questions as given.
  void MakeContentFilter(std::vector<Rule> first, std::uint64_t features = 0) {
    MakeFilter(LoggedInRules(std::move(first)));
    m_filter->SetFeatureFlags(features);
    ASSERT_TRUE(m_filter->Lists().RefreshUserData());
    m_client->ClearQuestions();
  }

  // An outbound decision as a relay loop runs it: what it moves off the
  // loop is held, its verdict lands when its answer or its move ends it.
  struct OnLoop {
    testing::HeldMover mover;
    const std::wstring user = testing::kUserSid;
    DecisionRoad road{&mover, &user, nullptr};
    std::optional<NetAction> verdict;
  };
  void StartOutbound(OnLoop& loop, CConnectionRecord& record, const CStreamBuffer& data) {
    testing::StartOnLoop(m_filter->DecideOutbound(record, data, loop.road), loop.verdict);
  }

  std::vector<std::wstring> QuestionsStartingWith(std::wstring_view prefix) const {
    std::vector<std::wstring> found;
    for (const auto& question : m_client->Questions()) {
      if (question.starts_with(prefix)) found.push_back(question);
    }
    return found;
  }
};

TEST_F(ContentFilterTest, BadWordInTheURLGetsTheDeniedPageAndIsReported) {
  MakeContentFilter({Exact(L"PX:fetchbadwords", L"casino\u00FFfree money\u00FF"), Prefix(L"PX:logbadword", L"PX:ok")});
  struct Case {
    const char* what;
    std::string host;
    std::string target;
    std::string word;  // empty: not blocked
  } cases[] = {
      {"a word in capitals", "games.test", "/Play/CASINO.html", "casino"},
      {"a phrase's words in any order", "games.test", "/money?for=free", "free money"},
      {"nothing listed", "games.test", "/chess", ""},
  };
  for (const auto& c : cases) {
    m_client->ClearQuestions();
    const auto record = Record(5, L"1.2.3.4", 80);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(Get(c.host, c.target))), NetAction_Allow) << c.what;
    const std::string url = "http://" + c.host + c.target;
    if (c.word.empty()) {
      EXPECT_EQ(record->RedirectStream(), "") << c.what;
      EXPECT_EQ(Asked(L"PX:logbadword"), 0u) << c.what;
      continue;
    }
    EXPECT_EQ(record->RedirectStream(), DeniedAnswer(url, "keyword&word=" + c.word)) << c.what;
    EXPECT_EQ(QuestionsStartingWith(L"PX:logbadword"),
              std::vector<std::wstring>{L"PX:logbadword " + std::wstring(c.word.begin(), c.word.end()) + L"\u0001" +
                                        std::wstring(url.begin(), url.end())})
        << c.what;
    EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Redirect) << c.what;
  }

  // Switched off: the lists are not fetched and nothing is blocked.
  MakeContentFilter({Exact(L"PX:fetchbadwords", L"casino\u00FF")}, FilterFeature_KeywordLists);
  const auto record = Record(6, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Get("games.test", "/casino")));
  EXPECT_EQ(record->RedirectStream(), "");
  EXPECT_TRUE(m_filter->Lists().Current()->keywords->BadTerms().empty());
}

// A GET's site question asked without waiting, on an event loop's thread, is
// answered there after a refresh or a flag change made a bad word count: the
// decision finishes with the lists and flags its road was chosen by, so it
// neither blocks on the new word nor asks the client anything on the loop.
TEST_F(ContentFilterTest, AnAnswerAfterARefreshFinishesWithTheListsAndFlagsThatWereChecked) {
  struct Case {
    const char* what;
    std::uint64_t featuresAsked;      // when the site question goes out
    bool refreshBetween;              // the client's lists gain "casino" meanwhile
    std::uint64_t featuresAnswered;   // when its answer comes
  } cases[] = {
      {"a refresh brings the word", 0, true, 0},
      {"bad words switched on", FilterFeature_KeywordLists, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeContentFilter({Prefix(L"PX:logbadword", L"PX:ok")});
    if (!c.refreshBetween) {
      m_client->SetRules(LoggedInRules({Exact(L"PX:fetchbadwords", L"casino\u00FF")}));
      ASSERT_TRUE(m_filter->Lists().RefreshUserData());
    }
    m_filter->SetFeatureFlags(c.featuresAsked);
    m_filter->Client().GetClientState();  // the login gate then asks nothing
    m_client->HoldAnswersWithoutWait(true);
    m_client->ClearQuestions();
    const auto record = Record(5, L"1.2.3.4", 80);
    const CStreamBuffer request(Get("games.test", "/casino"));
    OnLoop loop;
    StartOutbound(loop, *record, request);
    EXPECT_FALSE(loop.verdict.has_value());  // the site question is out
    if (c.refreshBetween) {
      m_client->SetRules(LoggedInRules({Exact(L"PX:fetchbadwords", L"casino\u00FF")}));
      ASSERT_TRUE(m_filter->Lists().RefreshUserData());
      ASSERT_FALSE(m_filter->Lists().Current()->keywords->BadTerms().empty());
    }
    m_filter->SetFeatureFlags(c.featuresAnswered);
    {
      const platform::LoopThreadScope loop;
      ASSERT_TRUE(m_client->AnswerOldestHeld());
    }
    EXPECT_EQ(loop.verdict, NetAction_Allow);
    EXPECT_EQ(loop.mover.Held(), 0u);
    EXPECT_EQ(record->RedirectStream(), "");
    EXPECT_EQ(Asked(L"PX:logbadword"), 0u);
    // The next request is decided with what is in force now.
    m_client->HoldAnswersWithoutWait(false);
    const auto next = Record(6, L"1.2.3.4", 80);
    m_filter->InspectOutbound(*next, CStreamBuffer(Get("games.test", "/casino")));
    EXPECT_EQ(next->Reason(), "keyword&word=casino");
  }
}

// The whole of a request's decision uses the one generation of the lists it
// was checked against: a POST whose site answer comes after a refresh that
// added a private-data item searches its body with the lists it started
// with, as its URL was; the next request finds the item.
TEST_F(ContentFilterTest, APostAnsweredAfterARefreshSearchesItsBodyWithItsOwnLists) {
  MakeContentFilter({Prefix(L"PX:logpostdata", L"PX:ok")});
  m_filter->Client().GetClientState();  // the login gate then asks nothing
  const std::string body = "note=Call kim lee. Thanks";
  const std::string post = Post("/send", "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  m_client->HoldAnswersWithoutWait(true);
  m_client->ClearQuestions();
  const auto record = Record(5, L"1.2.3.4", 80);
  const CStreamBuffer request(post);
  OnLoop loop;
  StartOutbound(loop, *record, request);
  ASSERT_FALSE(loop.verdict.has_value());  // the site question is out
  const std::uint64_t checked = m_filter->Lists().Current()->generation;

  m_client->SetRules(LoggedInRules({Exact(L"PX:fetchprivacydata", L"kim lee\u00FD1\u00FF"),
                                    Prefix(L"PX:logpostdata", L"PX:ok")}));
  ASSERT_TRUE(m_filter->Lists().RefreshUserData());
  ASSERT_GT(m_filter->Lists().Current()->generation, checked);
  {
    const platform::LoopThreadScope loop;
    ASSERT_TRUE(m_client->AnswerOldestHeld());
  }
  EXPECT_EQ(loop.verdict, NetAction_Allow);
  EXPECT_EQ(loop.mover.Held(), 0u);
  EXPECT_EQ(Asked(L"PX:logpostdata"), 0u);

  m_client->HoldAnswersWithoutWait(false);
  m_filter->Client().GetClientState();
  m_filter->InspectOutbound(*Record(6, L"1.2.3.4", 80), CStreamBuffer(post));
  EXPECT_EQ(QuestionsStartingWith(L"PX:logpostdata"),
            std::vector<std::wstring>{L"PX:logpostdata form.test\u0001kim lee\u0001"});
}

TEST_F(ContentFilterTest, ABlockedSiteIsNotSearchedForBadWordsButForPrivateData) {
  MakeContentFilter({Prefix(L"7\u00F0http://bad.test/", L"Y cat&cat=3,#"),
                     Exact(L"PX:fetchbadwords", L"casino\u00FF"),
                     Exact(L"PX:fetchprivacydata", L"kim lee\u00FD1\u00FF")});
  const auto record = Record(7, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Get("bad.test", "/casino?who=Kim%20Lee")));
  EXPECT_EQ(record->Reason(), "cat&cat=3,");
  EXPECT_EQ(Asked(L"PX:logbadword"), 0u);
  EXPECT_EQ(QuestionsStartingWith(L"PX:logpostdata"),
            std::vector<std::wstring>{L"PX:logpostdata http://bad.test/casino?who=Kim%20Lee\u0001kim lee\u0001"});
}

TEST_F(ContentFilterTest, APostSplitOverChunksIsSearchedOnceWhenComplete) {
  MakeContentFilter({Exact(L"PX:fetchprivacydata", L"555-0142\u00FD2\u00FF")});
  const std::string body = "comment=Call me. My number is 555-0142&ref=" + std::string(3000, 'x');
  const std::string all = body.substr(0, 3000);
  const std::string head = Post("/send", "Content-Length: 3000\r\n", "");

  struct Case {
    const char* what;
    std::vector<std::string> chunks;  // the request's first chunk, then the body's
  } cases[] = {
      {"1000 bytes with the head, 2000 after", {head + all.substr(0, 1000), all.substr(1000)}},
      {"the head alone, then the body in two", {head, all.substr(0, 1500), all.substr(1500)}},
      {"more than announced in the last chunk", {head + all.substr(0, 2999), all.substr(2999) + "GET-ish tail"}},
  };
  for (const auto& c : cases) {
    const auto record = Record(8, L"1.2.3.4", 80);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(Asked(L"PX:logpostdata"), 0u) << c.what << " before chunk " << i;
      EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer(c.chunks[i])), NetAction_Allow) << c.what;
    }
    const auto reports = QuestionsStartingWith(L"PX:logpostdata");
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0], L"PX:logpostdata http://form.test/send\u0001555-0142\u0001") << c.what;
    EXPECT_FALSE(record->HasPostData()) << c.what;
    // Later data of the connection is no body any more.
    m_filter->InspectOutbound(*record, CStreamBuffer("555-0142. 555-0142"));
    EXPECT_EQ(Asked(L"PX:logpostdata"), 1u) << c.what;
    m_client->ClearQuestions();
  }
}

TEST_F(ContentFilterTest, ABodyOfUnknownOrHugeLengthIsKeptOnlyUpToTheBound) {
  MakeContentFilter({Exact(L"PX:fetchprivacydata", L"555-0142\u00FD2\u00FF")});
  const std::string chunk(64 * 1024, 'x');
  const std::string text = "note=see http://a.test/ 555-0142&";
  struct Case {
    const char* what;
    std::string headers;
  } cases[] = {
      {"no Content-Length", ""},
      {"a huge one", "Content-Length: 1099511627776\r\n"},
  };
  // A negative length is no head a server reads as the filter would: the
  // connection's framer refuses it, and the filter takes it for no request.
  EXPECT_EQ(ClassifyHttpRequest(Post("/up", "Content-Length: -1\r\n", text)), HttpRequestKind::None);
  for (const auto& c : cases) {
    const auto record = Record(9, L"1.2.3.4", 80);
    m_filter->InspectOutbound(*record, CStreamBuffer(Post("/up", c.headers, text)));
    std::size_t chunks = 0;
    while (record->HasPostData() && chunks < 100) {
      EXPECT_LE(record->PostDataLength(), kMaxPostBody) << c.what;
      m_filter->InspectOutbound(*record, CStreamBuffer(chunk));
      ++chunks;
    }
    EXPECT_EQ(chunks, 16u) << c.what;  // 1 MiB in 64 KiB chunks
    EXPECT_EQ(Asked(L"PX:logpostdata"), 1u) << c.what;
    m_client->ClearQuestions();
  }
}

TEST_F(ContentFilterTest, ABodyOfUnknownLengthEndsWithItsLastChunkOrTheNextRequest) {
  MakeContentFilter({Exact(L"PX:fetchprivacydata", L"555-0142\u00FD2\u00FF")});
  const std::string text = "note=see http://a.test/ 555-0142";
  // A chunked body.
  auto record = Record(10, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Post("/up", "Transfer-Encoding: chunked\r\n", "")));
  m_filter->InspectOutbound(*record, CStreamBuffer("20\r\n" + text + "\r\n"));
  EXPECT_EQ(Asked(L"PX:logpostdata"), 0u);
  m_filter->InspectOutbound(*record, CStreamBuffer("0\r\n\r\n"));
  EXPECT_EQ(Asked(L"PX:logpostdata"), 1u);
  EXPECT_FALSE(record->HasPostData());

  // A body without any length, followed by the connection's next request.
  m_client->ClearQuestions();
  record = Record(11, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Post("/up", "", text)));
  EXPECT_TRUE(record->HasPostData());
  m_filter->InspectOutbound(*record, CStreamBuffer(Get("form.test", "/next")));
  EXPECT_EQ(QuestionsStartingWith(L"PX:logpostdata"),
            std::vector<std::wstring>{L"PX:logpostdata http://form.test/up\u0001555-0142\u0001"});
  EXPECT_FALSE(record->HasPostData());
}

TEST_F(ContentFilterTest, PostsAreLeftAloneWhenSwitchedOffOrWithoutText) {
  const std::vector<Rule> lists = {Exact(L"PX:fetchprivacydata", L"555-0142\u00FD2\u00FF")};
  MakeContentFilter(lists, FilterFeature_PostData);
  auto record = Record(12, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Post("/a", "Content-Length: 100\r\n", "x. 555-0142")));
  EXPECT_FALSE(record->HasPostData());
  m_filter->InspectOutbound(*record, CStreamBuffer(Get("form.test", "/?n=555-0142&u=http://x")));
  EXPECT_EQ(Asked(L"PX:logpostdata"), 0u);

  // A body that reads neither as prose nor holds an address is not searched.
  MakeContentFilter(lists);
  record = Record(13, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Post("/a", "Content-Length: 12\r\n", "n=555-0142&x")));
  EXPECT_EQ(Asked(L"PX:logpostdata"), 0u);
  m_filter->InspectOutbound(*record, CStreamBuffer(Post("/a", "Content-Length: 13\r\n", "n=555-0142. x")));
  EXPECT_EQ(Asked(L"PX:logpostdata"), 1u);
}

TEST_F(ContentFilterTest, ListedSearchEngineGetsTheRedirectToItsSafeForm) {
  MakeContentFilter({Exact(L"PX:fetchsearchterms", L"www.google.com,q=%s,1,safe=active\u00FF")});
  const auto record = Record(14, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*record, CStreamBuffer(Get("www.google.com", "/search?q=cats&hl=en")));
  EXPECT_EQ(record->RedirectStream(),
            "HTTP/1.1 302 Found\r\nLocation: http://www.google.com/search?q=cats&safe=active&hl=en\r\n\r\n");
  EXPECT_EQ(record->m_type, CR_SafeSearch);
  EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n")), NetAction_Redirect);

  // The safe form itself passes.
  const auto safe = Record(15, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*safe, CStreamBuffer(Get("www.google.com", "/search?q=cats&safe=active&hl=en")));
  EXPECT_EQ(safe->RedirectStream(), "");

  // A client without the list: no redirect.
  MakeContentFilter({Exact(L"PX:fetchsearchterms", L"", Outcome::NoAnswer)});
  const auto plain = Record(16, L"1.2.3.4", 80);
  m_filter->InspectOutbound(*plain, CStreamBuffer(Get("www.google.com", "/search?q=cats")));
  EXPECT_EQ(plain->RedirectStream(), "");
}

TEST_F(ContentFilterTest, APacketRuleBlocksWhenTheClientConfirmsIt) {
  // Rules 21 and 22 both match "BitTorrent"; the client allows 21.
  const std::wstring rules = L"3  21 0 0 3 66 105 116  22 2 3 105 116 84  23 0 1 90";
  struct Case {
    const char* what;
    std::vector<Rule> answers;
    std::uint64_t features;
    NetAction verdict;
    const char* reason;
  } cases[] = {
      {"the first confirmed rule decides", {Exact(L"AF:21", L"AF:N"), Exact(L"AF:22", L"AF:Y")}, 0,
       NetAction_BlockAndReset, "22"},
      {"no rule confirmed", {Exact(L"AF:21", L"AF:N"), Exact(L"AF:22", L"AF:N")}, 0, NetAction_Allow, ""},
      {"a client that cannot be reached confirms nothing", {}, 0, NetAction_Allow, ""},
      {"switched off", {Exact(L"AF:21", L"AF:Y")}, FilterFeature_PacketRules, NetAction_Allow, ""},
  };
  for (const auto& c : cases) {
    std::vector<Rule> answers = c.answers;
    answers.push_back(Exact(L"PX:packetrules", rules));
    answers.push_back(Prefix(L"AF:", L"", Outcome::NotReached));
    MakeContentFilter(answers, c.features);
    const auto record = Record(17, L"1.2.3.4", 6881);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer("\x13" "BitTorrent protocol")), c.verdict) << c.what;
    EXPECT_EQ(record->Reason(), c.reason) << c.what;
    if (c.verdict == NetAction_BlockAndReset) {
      EXPECT_EQ(record->m_type, CR_PacketFilter) << c.what;
      EXPECT_EQ(record->Item(), "protocol") << c.what;
      EXPECT_TRUE(record->m_monitored) << c.what;
      EXPECT_EQ(Asked(L"AF:23"), 0u) << c.what;  // "Z" is not in the data
    }
    if (c.features != 0) {
      EXPECT_EQ(Asked(L"AF:"), 0u) << c.what;
      EXPECT_TRUE(m_filter->Lists().Current()->packetRules->empty()) << c.what;
    }
  }
}

TEST_F(ContentFilterTest, AWatchedProtocolGoesToTheClientsMonitor) {
  const std::wstring watch = L"1  40 0 4 77 83 78 32";  // "MSN " at the start
  MakeContentFilter({Exact(L"PX:packetwatch", watch), Exact(L"AM:40", L"AM:Y"),
                     // The first chunk: the client asks for a block, which the
                     // core's own decision for the chunk replaces.
                     Prefix(L"PX:monitordata 30 O 40 5 77 83 78 32 49", L"PX:req 1 2 0 0 0 0"),
                     Prefix(L"PX:monitordata 30 I 40 2 104 105", L"PX:ok"),
                     Prefix(L"PX:monitordata 30 O 40 3 98 121 101", L"PX:req 2 0 2 7 8 9 pal@im.test 1 0 0 0 0")});
  const auto record = Record(30, L"1.2.3.4", 1863);
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer("MSN 1")), NetAction_Allow);
  EXPECT_EQ(record->m_action, NetAction_Allow);
  EXPECT_EQ(record->m_type, CR_PacketFilter);
  EXPECT_EQ(record->Reason(), "40");
  EXPECT_TRUE(record->m_monitored);

  // Monitored: every chunk goes to the client, inbound too.
  EXPECT_EQ(m_filter->InspectInbound(*record, CStreamBuffer("hi")), NetAction_Continue);
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer("bye")), NetAction_Allow);
  ASSERT_EQ(m_filter->Watches().Entries().size(), 1u);
  EXPECT_EQ(m_filter->Watches().Entries()[0].text, L"pal@im.test");
  EXPECT_EQ(m_filter->Watches().Entries()[0].third, 9);
  EXPECT_FALSE(record->m_monitored);  // the second request stopped it
  EXPECT_EQ(Asked(L"PX:monitordata"), 3u);

  // A monitored connection whose client stops answering is reset.
  record->m_monitored = true;
  m_client->SetRules({});
  m_client->SetDefault(L"", Outcome::NotReached);
  EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer("more")), NetAction_BlockAndReset);
}

TEST_F(ContentFilterTest, MonitoringStartsOnlyWhenTheClientTakesTheData) {
  const std::wstring watch = L"2  40 0 4 77 83 78 32  41 0 0 1 78";
  struct Case {
    const char* what;
    std::vector<Rule> answers;
    NetAction verdict;
    std::int32_t type;
    const char* reason;
  } cases[] = {
      {"no watch confirmed", {Exact(L"AM:40", L"AM:N"), Exact(L"AM:41", L"AM:N")}, NetAction_Allow,
       CR_NotClassified, ""},
      {"the second watch confirmed", {Exact(L"AM:40", L"AM:N"), Exact(L"AM:41", L"AM:Y"),
                                      Prefix(L"PX:monitordata", L"PX:ok")},
       NetAction_Allow, CR_PacketFilter, "41"},
      {"the data cannot be sent", {Exact(L"AM:40", L"AM:Y"), Prefix(L"PX:monitordata", L"", Outcome::NoAnswer)},
       NetAction_BlockAndReset, CR_ProtocolNotLoggedIn, "norapp"},
  };
  for (const auto& c : cases) {
    std::vector<Rule> answers = c.answers;
    answers.push_back(Exact(L"PX:packetwatch", watch));
    MakeContentFilter(answers);
    const auto record = Record(31, L"1.2.3.4", 1863);
    EXPECT_EQ(m_filter->InspectOutbound(*record, CStreamBuffer("MSN 2")), c.verdict) << c.what;
    EXPECT_EQ(record->m_type, c.type) << c.what;
    EXPECT_EQ(record->Reason(), c.reason) << c.what;
  }
  // Switched off: nothing is asked.
  MakeContentFilter({Exact(L"PX:packetwatch", watch), Exact(L"AM:40", L"AM:Y")}, FilterFeature_ProtocolMonitoring);
  m_filter->InspectOutbound(*Record(32, L"1.2.3.4", 1863), CStreamBuffer("MSN 3"));
  EXPECT_EQ(Asked(L"AM:"), 0u);
}

}  // namespace
}  // namespace core::service
