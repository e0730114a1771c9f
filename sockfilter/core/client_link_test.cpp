#include "sockfilter/core/client_link.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sockfilter/core/reply_reader.h"
#include "sockfilter/core/request_id.h"

namespace sockfilter {
namespace {

TEST(ReplyReaderTest, KeepsAnswersByIdWhateverTheirCut) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::uint32_t id;
    std::optional<std::wstring> reply;
    std::size_t pendingAfter;
  };
  const std::vector<Case> cases = {
      {"one answer", {"AB:Y!1234~~!"}, 1234, L"AB:Y", 0},
      {"cut across reads", {"AB:", "N!12", "34~", "~!"}, 1234, L"AB:N", 0},
      {"an earlier answer first", {"AB:Y!100~~!AB:N!201~~!"}, 201, L"AB:N", 1},
      {"two in one read, the wanted one first", {"x!7~~!y!8~~!"}, 7, L"x", 1},
      {"a reply holding '!'", {"PX:Y 1.2.3.4:443!!99~~!"}, 99, L"PX:Y 1.2.3.4:443!", 0},
      {"no id", {"AB:Y~~!"}, 0, std::nullopt, 0},
      {"a non-number id", {"AB:Y!12a~~!"}, 12, std::nullopt, 0},
      {"an id past 32 bits", {"AB:Y!4294967296~~!"}, 0, std::nullopt, 0},
      {"no end mark yet", {"AB:Y!5"}, 5, std::nullopt, 0},
      {"an empty reply", {"!5~~!"}, 5, L"", 0},
      {"UTF-8 in the reply", {"\xC3\xA9t\xC3\xA9!6~~!"}, 6, L"\u00E9t\u00E9", 0},
      {"a later answer for the same id replaces the first", {"a!9~~!b!9~~!"}, 9, L"b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyReader reader;
    for (const std::string& read : c.reads) reader.Feed(read);
    EXPECT_EQ(reader.Take(c.id), c.reply);
    EXPECT_EQ(reader.PendingCount(), c.pendingAfter);
  }
}

TEST(ReplyReaderTest, StaysBoundedAgainstAHostilePeer) {
  ReplyReader reader;
  // A reply far past the limit is cut.
  reader.Feed(std::string(100000, 'Y') + "!1~~!");
  auto reply = reader.Take(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), ReplyReader::kMaxReplyChars);
  // Text without an end mark is dropped once past its limit, and the
  // stream goes on after it.
  for (int i = 0; i < 20; ++i) reader.Feed(std::string(8192, 'z'));
  EXPECT_GT(reader.Dropped(), 0u);
  reader.Feed("~~!ok!2~~!");
  EXPECT_EQ(reader.Take(2), L"ok");
  // Text dropped past its limit goes whole, up to its end mark, wherever
  // the reads cut it: its tail is no answer, and an end mark cut across
  // reads still ends it.
  const std::string flood(ReplyReader::kMaxUnframedBytes + 1, 'y');
  struct Cut {
    const char* what;
    std::vector<std::string> reads;
  };
  const Cut cuts[] = {
      {"the end mark in the next read", {flood, "yy!5~~!AB:Y!7~~!"}},
      {"the end mark cut after one byte", {flood + "~", "~!AB:Y!7~~!"}},
      {"the end mark cut after two bytes", {flood + "~~", "!AB:Y!7~~!"}},
      {"more text without a mark first", {flood, "y!5", std::string(70000, 'y'), "~", "~!AB:Y!7~~!"}},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    ReplyReader cutReader;
    for (const std::string& read : cut.reads) cutReader.Feed(read);
    EXPECT_EQ(cutReader.Take(7), L"AB:Y");
    EXPECT_EQ(cutReader.Take(5), std::nullopt);
    EXPECT_EQ(cutReader.PendingCount(), 0u);
  }
  // Answers to nobody keep at most kMaxPending; the oldest go.
  for (std::uint32_t id = 100; id < 200; ++id) reader.Feed("n!" + std::to_string(id) + "~~!");
  EXPECT_EQ(reader.PendingCount(), ReplyReader::kMaxPending);
  EXPECT_EQ(reader.Take(100), std::nullopt);
  EXPECT_EQ(reader.Take(199), L"n");
}

TEST(RequestIdTest, CounterTimesHundredPlusASmallNumberAndWrapsAfter65000) {
  RequestIdGenerator ids;
  std::set<std::uint32_t> seen;
  std::uint32_t id = 0;
  for (std::uint32_t n = 1; n <= RequestIdGenerator::kCounterLimit; ++n) {
    id = ids.Next();
    ASSERT_EQ(id / 100, n);
    ASSERT_LT(id % 100, 99u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), RequestIdGenerator::kCounterLimit);
  // The 65001st starts the counter again at 1.
  id = ids.Next();
  EXPECT_EQ(id / 100, 1u);
  // The small numbers are not all alike.
  std::set<std::uint32_t> lows;
  for (std::uint32_t x : seen) lows.insert(x % 100);
  EXPECT_GT(lows.size(), 50u);
}

// A scripted link: each step says what one call gives; time passes only as
// the script says.
class ScriptedTransport final : public LinkTransport {
 public:
  std::deque<OpenResult> opens;  // after these, `openDefault`
  OpenResult openDefault = OpenResult::Open;
  bool sendOk = true;
  // What each receive gets, by the request id it answers: a function of the
  // last sent id. Returns nullopt for a time-out.
  std::function<std::optional<std::string>(std::uint32_t lastId, int receiveIndex)> answer;
  std::int64_t receiveCostMs = 1500;
  std::int64_t openCostMs = 0;

  std::vector<std::string> sent;
  int openCalls = 0;
  int pauses = 0;
  std::int64_t now = 0;

  OpenResult Open() override {
    ++openCalls;
    now += openCostMs;
    OpenResult r = openDefault;
    if (!opens.empty()) {
      r = opens.front();
      opens.pop_front();
    }
    m_open = r == OpenResult::Open;
    m_receives = 0;
    return r;
  }
  void Close() override { m_open = false; }
  bool IsOpen() const override { return m_open; }
  bool Send(std::string_view bytes) override {
    if (!m_open || !sendOk) return false;
    sent.emplace_back(bytes);
    m_lastId = static_cast<std::uint32_t>(std::stoul(std::string(bytes.substr(0, bytes.find('!')))));
    return true;
  }
  bool Receive(std::string& bytes) override {
    now += receiveCostMs;
    auto got = answer ? answer(m_lastId, m_receives++) : std::nullopt;
    if (!got) return false;
    bytes += *got;
    return true;
  }
  void PauseMs(int ms) override {
    ++pauses;
    now += ms;
  }
  std::int64_t NowMs() override { return now; }

 private:
  bool m_open = false;
  std::uint32_t m_lastId = 0;
  int m_receives = 0;
};

std::string AnswerFor(std::uint32_t id, const std::string& reply) { return reply + "!" + std::to_string(id) + "~~!"; }

TEST(ClientLinkTest, AsksAndMatchesTheAnswerById) {
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(std::uint32_t, int)> answer;
    RequestResult result;
    std::wstring reply;
  };
  const std::vector<Case> cases = {
      {"answered at once", [](std::uint32_t id, int) { return AnswerFor(id, "AB:Y"); }, RequestResult::Answered,
       L"AB:Y"},
      {"an abandoned question's answer first",
       [](std::uint32_t id, int i) -> std::optional<std::string> {
         return i == 0 ? AnswerFor(id - 1, "old") : AnswerFor(id, "new");
       },
       RequestResult::Answered, L"new"},
      {"two answers in one read", [](std::uint32_t id, int) { return AnswerFor(id + 5, "x") + AnswerFor(id, "mine"); },
       RequestResult::Answered, L"mine"},
      {"never answered", [](std::uint32_t, int) { return std::nullopt; }, RequestResult::NoReply, L""},
      {"dribbles bytes forever",
       [](std::uint32_t, int) -> std::optional<std::string> { return std::string("z"); }, RequestResult::NoReply,
       L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTransport transport;
    transport.answer = c.answer;
    ClientLink link(transport);
    std::wstring reply = L"stale";
    EXPECT_EQ(link.MakeRequest(L"AB:80,curl", reply), c.result);
    EXPECT_EQ(reply, c.reply);
    ASSERT_FALSE(transport.sent.empty());
    const std::string& first = transport.sent.front();
    EXPECT_TRUE(first.ends_with("!AB:80,curl~~!")) << first;
    // However the client misbehaves, one question ends within its limit
    // (plus the one step that was under way).
    EXPECT_LE(transport.now, ClientLink::kQuestionLimitMs + 1500);
  }
}

TEST(ClientLinkTest, AClientOutOfReachIsNeverWaitedFor) {
  {
    SCOPED_TRACE("nothing listens: not reachable after four tries, and a question fails at once");
    ScriptedTransport transport;
    transport.openDefault = LinkTransport::OpenResult::NotReached;
    ClientLink link(transport);
    EXPECT_FALSE(link.Reachable());
    EXPECT_EQ(transport.openCalls, ClientLink::kReachAttempts);
    std::wstring reply;
    const int opensBefore = transport.openCalls;
    EXPECT_EQ(link.MakeRequest(L"AB:1,x", reply), RequestResult::SendFailed);
    EXPECT_EQ(transport.openCalls - opensBefore, ClientLink::kOpenTries);
    EXPECT_EQ(transport.pauses, 0);
    EXPECT_EQ(transport.now, 0);
    EXPECT_TRUE(transport.sent.empty());
  }
  {
    SCOPED_TRACE("a link that fails once is opened again and the question sent again");
    ScriptedTransport transport;
    transport.answer = [](std::uint32_t id, int) { return AnswerFor(id, "AB:N"); };
    transport.opens = {LinkTransport::OpenResult::Open};
    transport.sendOk = true;
    ClientLink link(transport);
    ASSERT_TRUE(link.Reachable());
    transport.Close();  // the client went away
    transport.opens = {LinkTransport::OpenResult::NotReached, LinkTransport::OpenResult::Open};
    std::wstring reply;
    EXPECT_EQ(link.MakeRequest(L"AB:1,x", reply), RequestResult::Answered);
    EXPECT_EQ(reply, L"AB:N");
  }
}

TEST(ClientLinkTest, LongMonitorDataIsNeverSent) {
  ScriptedTransport transport;
  transport.answer = [](std::uint32_t id, int) { return AnswerFor(id, "ok"); };
  ClientLink link(transport);
  std::wstring reply;
  const std::wstring head = L"PX:monitordata ";
  EXPECT_EQ(link.MakeRequest(head + std::wstring(5001 - head.size(), L'x'), reply), RequestResult::Answered);
  EXPECT_EQ(reply, L"");
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_EQ(link.MakeRequest(head + std::wstring(5000 - head.size(), L'x'), reply), RequestResult::Answered);
  EXPECT_EQ(reply, L"ok");
  EXPECT_EQ(transport.sent.size(), 1u);
}

}  // namespace
}  // namespace sockfilter
