#include "client/requests/request_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>
#include <string>

#include "platform/netfilter/testing/netns_testing.h"
#include "platform/tcp/tcp_stream.h"
#include "client/requests/testing/neutral_handlers.h"

namespace client::requests {
namespace {

// Blocks URLs with "bad" in them and echoes every URL in the verdict's
// extra text, so a test sees exactly what reached the decision.
class EchoSiteHandlers : public client::requests::testing::NeutralHandlers {
 public:
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    extra = L"&u=" + url;
    return url.find(L"bad") != std::wstring::npos ? 3 : 0;  // "Y cat", "N allowx"
  }
};

TEST(RequestStreamTest, BytesBecomeAnswersWhateverTheReadsCut) {
  const std::string umlautUrl = "1!http://m\xC3\xBCnchen.de/~~!";
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::string answers;
    std::wstring pending;
  } cases[] = {
      {"two messages in one read, in order", {"1!http://a/~~!2!http://bad/~~!"},
       "N allowx&u=http://a/#!1~~!Y cat&u=http://bad/#!2~~!", L""},
      {"a message split over two reads waits for the second", {"7!http://a", "/~~!"}, "N allowx&u=http://a/#!7~~!", L""},
      {"an end mark split over reads", {"7!http://a/~", "~", "!"}, "N allowx&u=http://a/#!7~~!", L""},
      {"a UTF-8 sequence cut between reads is kept until whole",
       {umlautUrl.substr(0, 11), umlautUrl.substr(11)}, "N allowx&u=http://m\xC3\xBCnchen.de/#!1~~!", L""},
      {"a four-byte sequence cut twice", {"1!\xF0\x9F", "\x98", "\x80~~!"}, "N allowx&u=\xF0\x9F\x98\x80#!1~~!", L""},
      {"the text of a read ends at its first zero", {std::string("1!http://a/~~!\0002!x~~!", 21), "3!y"}, "N allowx&u=http://a/#!1~~!", L"3!y"},
      {"a tail without end mark stays", {"5!http://"}, "", L"5!http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoSiteHandlers handlers;
    RequestStream stream;
    std::string answers;
    for (const std::string& read : c.reads) EXPECT_TRUE(stream.Feed(read, answers, handlers));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(stream.Pending(), c.pending);
  }
}

TEST(RequestStreamTest, UnframedTextPastTheCapIsRefused) {
  EchoSiteHandlers handlers;
  RequestStream stream;
  std::string answers;
  const std::string chunk(8191, 'a');
  bool kept = true;
  std::size_t fed = 0;
  while (kept && fed <= kMaxUnframedUnits + chunk.size()) {
    kept = stream.Feed(chunk, answers, handlers);
    fed += chunk.size();
  }
  EXPECT_FALSE(kept);
  EXPECT_GT(fed, kMaxUnframedUnits);
  EXPECT_LE(fed, kMaxUnframedUnits + chunk.size());
  EXPECT_TRUE(answers.empty());
}

TEST(RequestStreamTest, IncompleteTailCountsOnlyCutSequences) {
  const struct {
    std::string bytes;
    std::size_t tail;
  } cases[] = {
      {"", 0}, {"abc", 0}, {"a\xC3", 1}, {"a\xC3\xBC", 0}, {"\xE2\x82", 2}, {"\xE2\x82\xAC", 0},
      {"\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0}, {"\x80\x80", 0},  // stray continuation bytes are not waited for
  };
  for (const auto& c : cases) EXPECT_EQ(IncompleteUtf8Tail(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
}

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& why = platform::netfilter::testing::EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(RequestServerTest, AnswersEachRequestOfTheSameUserInUtf8) {
  EchoSiteHandlers handlers;
  CRequestServer server(handlers, ::geteuid());
  ASSERT_TRUE(server.Start(0));
  const std::uint16_t port = server.WaitListening();
  ASSERT_NE(port, 0);
  platform::tcp::TcpStream peer = platform::tcp::TcpStream::Connect("127.0.0.1", port, nullptr, 60000);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(peer.SendAll("0!http://bad.example/\xC3\xA9~~!"));
  const std::string expected = "Y cat&u=http://bad.example/\xC3\xA9#!0~~!";
  std::string got;
  char buffer[512];
  while (got.size() < expected.size()) {
    const long n = peer.Receive(buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, expected);
  // Past the cap without an end mark, the connection is closed.
  const std::string flood(kMaxUnframedUnits + 1, 'a');
  peer.SendAll(flood);
  long n;
  while ((n = peer.Receive(buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(server.RefusedPeers(), 0u);
}

TEST_F(RequestServerTest, StopWaitsForTrackedThreadsOnlyUpToItsLimit) {
  EXPECT_TRUE(StopRequestServerThread(0));  // nothing ran, nothing tracked
  EXPECT_FALSE(StartRequestServerThread());  // never again after a stop
  EXPECT_EQ(RequestServerPort(), 0);
}

}  // namespace
}  // namespace client::requests
