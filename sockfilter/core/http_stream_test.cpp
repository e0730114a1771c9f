#include "sockfilter/core/http_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/service/connection/testing/tls_hello_bytes.h"
#include "core/service/connection/tls_client_hello.h"
#include "sockfilter/core/request_decision.h"

namespace sockfilter {
namespace {

constexpr const char* kStop = "HTTP/1.1 302 Found\r\nLocation: http://denied.test/\r\n\r\n";

// Stops every URL that holds "blocked"; remembers what it was asked and
// the bodies that went out.
class ScriptedDecider final : public RequestDecider {
 public:
  std::vector<std::string> asked;
  std::string bodies;
  RequestVerdict DecideRequest(const core::service::RequestHead& head, const StreamPeer& peer,
                               std::unique_ptr<StreamNotes>&) override {
    const std::string url = RequestDecisions::RequestUrl(head, peer);
    asked.push_back(url);
    if (url.find("blocked") != std::string::npos) return RequestVerdict::Answered(kStop);
    return RequestVerdict::Passed();
  }
  void Sent(std::string_view bytes, bool body, std::unique_ptr<StreamNotes>&) override {
    if (body) bodies.append(bytes);
  }
  // A hello naming a "blocked" server is stopped as an encrypted site.
  RequestVerdict DecideTlsHello(std::string_view hello, const StreamPeer&) override {
    core::service::TlsClientHello read;
    EXPECT_EQ(core::service::ReadTlsClientHello(hello, read), core::service::TlsHelloStatus::Complete);
    asked.push_back("hello " + read.serverName);
    if (read.serverName.find("blocked") != std::string::npos) return RequestVerdict::EncryptedBlocked();
    return RequestVerdict::Passed();
  }
};

// A socket that takes at most `limit` bytes a send.
struct Wire {
  std::string bytes;
  std::size_t limit = static_cast<std::size_t>(-1);
  Shutdown shutdown = Shutdown::None;
};

// One send of the program; the result the program sees (-errno on error).
long long Send(HttpStream& stream, ScriptedDecider& decider, Wire& wire, const std::vector<std::string>& segments) {
  std::vector<std::string_view> views(segments.begin(), segments.end());
  HttpStream::SendPlan plan = stream.PlanSend(views, decider);
  wire.bytes += plan.held;
  std::string out;
  for (const std::string& segment : segments) out += segment;
  const std::size_t sent = std::min(plan.pass, wire.limit);
  wire.bytes += out.substr(0, sent);
  Shutdown shutdown = Shutdown::None;
  const std::size_t told = stream.CommitSend(plan, views, sent, decider, shutdown);
  if (shutdown != Shutdown::None) wire.shutdown = shutdown;
  if (plan.stop && plan.error != 0 && sent >= plan.pass) return -plan.error;
  return static_cast<long long>(told);
}

// Sends all of `data` as a program does, again after a short send.
void SendAll(HttpStream& stream, ScriptedDecider& decider, Wire& wire, std::string data) {
  while (!data.empty()) {
    const long long told = Send(stream, decider, wire, {data});
    ASSERT_GT(told, 0);
    data.erase(0, static_cast<std::size_t>(told));
  }
}

std::string Get(const std::string& path, const std::string& host = "site.test") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

StreamPeer Web() { return StreamPeer{false, "192.0.2.10", 80}; }

// Each of the ways a request could leave undecided, or a stopped one leave
// after all: the bytes on the wire are only those of the allowed requests.
TEST(HttpStreamTest, NoStoppedRequestEverLeaves) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> sends;  // each send's segments
    std::string wire;
    std::vector<std::string> asked;
    bool stopped;
  };
  const std::string ok = Get("/ok");
  const std::string bad = Get("/blocked");
  std::vector<std::string> bytewise;
  for (char c : bad) bytewise.emplace_back(1, c);
  std::vector<std::vector<std::string>> byteSends;
  for (char c : bad) byteSends.push_back({std::string(1, c)});
  const std::vector<Case> cases = {
      {"a head split over two sends", {{bad.substr(0, 15)}, {bad.substr(15)}}, "", {"http://site.test/blocked"}, true},
      {"a head sent one byte a send", byteSends, "", {"http://site.test/blocked"}, true},
      {"a head in one byte a piece of one writev", {bytewise}, "", {"http://site.test/blocked"}, true},
      {"a pipelined pair in one send", {{ok + bad}}, ok, {"http://site.test/ok", "http://site.test/blocked"}, true},
      {"a pipelined pair across pieces",
       {{ok.substr(0, 7), ok.substr(7) + bad.substr(0, 9), bad.substr(9)}},
       ok,
       {"http://site.test/ok", "http://site.test/blocked"},
       true},
      {"the second request of a kept connection",
       {{ok}, {bad}},
       ok,
       {"http://site.test/ok", "http://site.test/blocked"},
       true},
      {"sends after a stop go nowhere", {{bad}, {ok}, {ok}}, "", {"http://site.test/blocked"}, true},
      {"a request after the stop in one send", {{bad + ok}}, "", {"http://site.test/blocked"}, true},
      {"an absolute target names the site, not Host",
       {{"GET http://blocked.test/ HTTP/1.1\r\nHost: ok.test\r\n\r\n"}},
       "",
       {"http://blocked.test/"},
       true},
      {"a request in a body is body",
       {{"POST /ok HTTP/1.1\r\nHost: site.test\r\nContent-Length: " + std::to_string(bad.size()) + "\r\n\r\n" + bad}},
       "POST /ok HTTP/1.1\r\nHost: site.test\r\nContent-Length: " + std::to_string(bad.size()) + "\r\n\r\n" + bad,
       {"http://site.test/ok"},
       false},
      {"a method in lower case, or any other, is decided too",
       {{"get /blocked HTTP/1.1\r\nHost: site.test\r\n\r\n"}},
       "",
       {"http://site.test/blocked"},
       true},
      {"HTTP/1.0 without Host is decided by the address",
       {{"GET /blocked HTTP/1.0\r\n\r\n"}},
       "",
       {"http://192.0.2.10/blocked"},
       true},
      {"allowed requests go whole",
       {{ok.substr(0, 3)}, {ok.substr(3)}, {ok}},
       ok + ok,
       {"http://site.test/ok", "http://site.test/ok"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStream stream(Web());
    ScriptedDecider decider;
    Wire wire;
    for (const auto& send : c.sends) {
      std::size_t total = 0;
      for (const auto& segment : send) total += segment.size();
      EXPECT_EQ(Send(stream, decider, wire, send), static_cast<long long>(total));
    }
    EXPECT_EQ(wire.bytes, c.wire);
    EXPECT_EQ(decider.asked, c.asked);
    EXPECT_EQ(stream.state() == HttpStream::State::Stopped, c.stopped);
  }
}

TEST(HttpStreamTest, ASendTheSocketTakesInPartIsFinishedWithoutAskingAgain) {
  HttpStream stream(Web());
  ScriptedDecider decider;
  Wire wire;
  wire.limit = 5;
  const std::string two = Get("/ok") + Get("/ok2");
  SendAll(stream, decider, wire, two);
  EXPECT_EQ(wire.bytes, two);
  EXPECT_EQ(decider.asked, (std::vector<std::string>{"http://site.test/ok", "http://site.test/ok2"}));
  EXPECT_EQ(stream.Owed(), 2u);

  // A head held from an earlier send goes out whole before the rest.
  HttpStream held(Web());
  ScriptedDecider heldDecider;
  Wire heldWire;
  EXPECT_EQ(Send(held, heldDecider, heldWire, {two.substr(0, 10)}), 10);
  EXPECT_EQ(heldWire.bytes, "");
  heldWire.limit = 3;
  SendAll(held, heldDecider, heldWire, two.substr(10));
  EXPECT_EQ(heldWire.bytes, two);
  EXPECT_EQ(heldDecider.asked.size(), 2u);

  // Short sends while the head is still incomplete, the program's next
  // piece completing nothing in between.
  HttpStream pieces(Web());
  ScriptedDecider piecesDecider;
  Wire piecesWire;
  piecesWire.limit = 4;
  for (std::size_t at = 0; at < two.size(); at += 10) SendAll(pieces, piecesDecider, piecesWire, two.substr(at, 10));
  EXPECT_EQ(piecesWire.bytes, two);
  EXPECT_EQ(piecesDecider.asked, (std::vector<std::string>{"http://site.test/ok", "http://site.test/ok2"}));
}

TEST(HttpStreamTest, PastItsBoundsAConnectionFailsClosed) {
  struct Case {
    const char* what;
    std::string data;
    int error;
    std::size_t wireBytes;  // what went out before the failure
  };
  std::string pipelined;
  for (int i = 0; i < 10000; ++i) pipelined += Get("/ok");
  const std::vector<Case> cases = {
      {"a head that never ends", "GET /ok HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'), EMSGSIZE, 0},
      {"10,000 requests pipelined", pipelined, ENOBUFS, HttpStream::kMaxOutstanding * Get("/ok").size()},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: ok.test\r\nHost: blocked.test\r\n\r\n", EPROTO, 0},
      {"a request line with two blanks", "GET  /ok HTTP/1.1\r\nHost: site.test\r\n\r\n", EPROTO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStream stream(Web());
    ScriptedDecider decider;
    Wire wire;
    EXPECT_EQ(Send(stream, decider, wire, {c.data}), -c.error);
    EXPECT_EQ(wire.bytes.size(), c.wireBytes);
    EXPECT_EQ(stream.state(), HttpStream::State::Failed);
    EXPECT_EQ(wire.shutdown, Shutdown::Both);
    EXPECT_EQ(Send(stream, decider, wire, {Get("/ok")}), -EPIPE);
  }
}

TEST(HttpStreamTest, ABodyOfAnySizeIsCountedNotKept) {
  HttpStream stream(Web());
  ScriptedDecider decider;
  Wire wire;
  const std::uint64_t size = 1ull << 30;
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: site.test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  EXPECT_EQ(Send(stream, decider, wire, {head}), static_cast<long long>(head.size()));
  const std::string piece(1 << 20, 'x');
  for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
    std::vector<std::string_view> views{piece};
    HttpStream::SendPlan plan = stream.PlanSend(views, decider);
    ASSERT_EQ(plan.pass, piece.size());
    Shutdown shutdown;
    stream.CommitSend(plan, views, plan.pass, decider, shutdown);
    decider.bodies.clear();
  }
  EXPECT_EQ(Send(stream, decider, wire, {Get("/blocked")}), static_cast<long long>(Get("/blocked").size()));
  EXPECT_EQ(stream.state(), HttpStream::State::Stopped);
}

// The program reads the server's answers to the requests before the stopped
// one, whole, and then the filter's answer, whatever pieces they come in.
TEST(HttpStreamTest, TheStopAnswerFollowsTheAnswersOwed) {
  const std::string first =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
    SCOPED_TRACE(piece);
    HttpStream stream(Web());
    ScriptedDecider decider;
    Wire wire;
    Send(stream, decider, wire, {Get("/ok") + Get("/ok") + Get("/blocked")});
    ASSERT_EQ(stream.Owed(), 2u);
    EXPECT_EQ(wire.shutdown, Shutdown::Write);
    const std::string inbound = first + second + "junk after the answers";
    std::string program;
    Shutdown shutdown = Shutdown::None;
    for (std::size_t at = 0; at < inbound.size() && !stream.Answering(); at += piece) {
      const std::string_view part = std::string_view(inbound).substr(at, piece);
      program.append(part.substr(0, stream.Received(part, shutdown)));
    }
    EXPECT_EQ(program, first + second);
    EXPECT_EQ(shutdown, Shutdown::Both);
    ASSERT_TRUE(stream.Answering());
    char buffer[8];
    std::string answer;
    EXPECT_EQ(stream.ReadAnswer(buffer, 4, true), 4u);
    while (std::size_t got = stream.ReadAnswer(buffer, sizeof buffer, false)) answer.append(buffer, got);
    EXPECT_EQ(answer, kStop);
  }
}

TEST(HttpStreamTest, ANothingOwedStopIsAnsweredAtOnceAndAServerEndGivesItToo) {
  HttpStream stream(Web());
  ScriptedDecider decider;
  Wire wire;
  Send(stream, decider, wire, {Get("/blocked")});
  EXPECT_EQ(wire.shutdown, Shutdown::Both);
  EXPECT_TRUE(stream.Answering());

  HttpStream owing(Web());
  ScriptedDecider owingDecider;
  Wire owingWire;
  Send(owing, owingDecider, owingWire, {Get("/ok") + Get("/blocked")});
  EXPECT_FALSE(owing.Answering());
  owing.ServerEnded();
  EXPECT_TRUE(owing.Answering());
}

TEST(HttpStreamTest, AnswersToHeadHaveNoBody) {
  HttpStream stream(Web());
  ScriptedDecider decider;
  Wire wire;
  Send(stream, decider, wire, {"HEAD /ok HTTP/1.1\r\nHost: site.test\r\n\r\n" + Get("/blocked")});
  Shutdown shutdown;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  EXPECT_EQ(stream.Received(answer, shutdown), answer.size());
  EXPECT_TRUE(stream.Answering());
}

}  // namespace
}  // namespace sockfilter

namespace sockfilter {
namespace {

// A hello to a blocked site never leaves, in one send or in pieces; the
// program is told its send was taken (so that it reads next), the one
// notice is owed to its first receive, and every later send fails.
TEST(HttpStreamTest, AnEncryptedConnectionToABlockedSiteNeverSendsItsHello) {
  const std::string blocked = core::service::testing::ClientHello("blocked.test");
  const std::string allowed = core::service::testing::ClientHello("ok.test");
  struct Case {
    const char* what;
    std::vector<std::string> sends;
    std::string wire;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"a blocked hello", {blocked}, "", true},
      {"a blocked hello in three sends", {blocked.substr(0, 3), blocked.substr(3, 40), blocked.substr(43)}, "", true},
      {"a blocked hello with data behind it", {blocked + "early"}, "", true},
      {"an allowed hello and its stream", {allowed, "\x17\x03\x03\x00\x01x"}, allowed + "\x17\x03\x03\x00\x01x",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStream stream(StreamPeer{true, "192.0.2.10", 443});
    ScriptedDecider decider;
    Wire wire;
    for (const std::string& send : c.sends) {
      EXPECT_EQ(Send(stream, decider, wire, {send}), static_cast<long long>(send.size()));
    }
    EXPECT_EQ(wire.bytes, c.wire);
    EXPECT_EQ(decider.asked.size(), 1u);
    EXPECT_EQ(stream.state() == HttpStream::State::Failed, c.stopped);
    EXPECT_EQ(wire.shutdown, c.stopped ? Shutdown::Both : Shutdown::None);
    EXPECT_EQ(stream.TakeBlockNotice(), c.stopped);
    EXPECT_FALSE(stream.TakeBlockNotice());
    if (c.stopped) {
      EXPECT_EQ(Send(stream, decider, wire, {allowed}), -EPIPE);
      EXPECT_EQ(wire.bytes, "");
    }
  }
  // A hello the socket takes a few bytes at a time is asked about once (the
  // program sends the rest again, and the stream sees the hello whole again).
  HttpStream stream(StreamPeer{true, "192.0.2.10", 443});
  ScriptedDecider decider;
  Wire wire;
  wire.limit = 10;
  SendAll(stream, decider, wire, allowed);
  EXPECT_EQ(wire.bytes, allowed);
  EXPECT_EQ(decider.asked, std::vector<std::string>{"hello ok.test"});
}

}  // namespace
}  // namespace sockfilter
