#include "common/pipeserver/named_pipe_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/pipe/held_answers.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/text/codec.h"

namespace {

using platform::pipe::ConnectPipe;
using platform::pipe::PeerCredentials;
using platform::pipe::PipeConnection;
using platform::pipe::PipeResult;
using platform::pipe::TransactPipeText;

constexpr DWORD kLongWaitMs = 60000;  // waits that end by an event long before this

// Echoes each request back as "got:<request>", remembers them in order, and
// can be held inside the handler until the test lets it go.
class EchoServer final : public CNamedPipeServer {
 public:
  ~EchoServer() override { Stop(); }

  bool HandleRequest(const std::wstring& request, const PeerCredentials& peer, std::wstring& answer) override {
    std::unique_lock lock(m_lock);
    m_requests.push_back(request);
    m_peers.push_back(peer);
    m_changed.notify_all();
    // A report is never held: its answer is to wait for the next one's.
    m_changed.wait(lock, [&] { return !m_hold || request.starts_with(L"report"); });
    answer = L"got:" + request;
    return request == L"stop-by-handler";
  }
  // Reports: requests whose answer the sender does not read.
  bool AnswerUnread(const std::wstring& request) const override { return request.starts_with(L"report"); }

  void Hold(bool hold) {
    std::lock_guard guard(m_lock);
    m_hold = hold;
    m_changed.notify_all();
  }
  // Waits until `count` requests reached the handler.
  void WaitForRequests(std::size_t count) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_requests.size() >= count; });
  }
  std::vector<std::wstring> Requests() {
    std::lock_guard guard(m_lock);
    return m_requests;
  }
  std::vector<PeerCredentials> Peers() {
    std::lock_guard guard(m_lock);
    return m_peers;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_hold = false;
  std::vector<std::wstring> m_requests;
  std::vector<PeerCredentials> m_peers;
};

PipeServerOptions Options(DWORD readDeadlineMs = kLongWaitMs) {
  PipeServerOptions options;
  options.readDeadlineMs = readDeadlineMs;
  return options;
}

// Options of a server that keeps its connections for further requests.
PipeServerOptions KeptOptions(std::size_t handlerThreads = 1, DWORD readDeadlineMs = kLongWaitMs) {
  PipeServerOptions options = Options(readDeadlineMs);
  options.keepConnections = true;
  options.handlerThreads = handlerThreads;
  return options;
}

std::wstring Ask(const std::wstring& name, const std::wstring& request, PipeResult* result = nullptr,
                 DWORD waitMs = platform::pipe::kDefaultPipeWaitMs) {
  std::wstring answer;
  platform::pipe::TransactOptions options;
  options.timeoutMs = kLongWaitMs;
  options.waitMs = waitMs;
  const PipeResult r = TransactPipeText(name, request, answer, options);
  if (result != nullptr) *result = r;
  return answer;
}

PipeConnection Connect(const std::wstring& name) {
  PipeConnection connection;
  EXPECT_EQ(ConnectPipe(name, connection), PipeResult::Ok);
  return connection;
}

// A client that writes exactly the bytes it is given, for half frames.
class RawClient {
 public:
  explicit RawClient(const std::wstring& name) {
    platform::pipe::PipeAddress address;
    EXPECT_EQ(platform::pipe::ResolvePipeName(name, address), PipeResult::Ok);
    m_fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, address.socketPath.c_str());
    EXPECT_EQ(::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A server that never answers fails the test rather than hanging it.
    const timeval limit{60, 0};
    ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // True when an answer's bytes are waiting to be read.
  bool AnswerWaiting() {
    pollfd watched{m_fd.Get(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
  }
  void Write(const std::string& bytes) { EXPECT_EQ(::write(m_fd.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Blocks until the server closes or resets the connection (true) or
  // sends something (false).
  bool WaitForClose() {
    char c;
    return ::read(m_fd.Get(), &c, 1) <= 0;
  }
  // Reads one whole answer frame as text; empty optional when the server
  // closed first.
  std::optional<std::wstring> ReadAnswer() {
    std::string header(4, '\0');
    if (!ReadExactly(header)) return std::nullopt;
    const std::uint32_t length = static_cast<std::uint8_t>(header[0]) | static_cast<std::uint8_t>(header[1]) << 8 |
                                 static_cast<std::uint8_t>(header[2]) << 16 |
                                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[3])) << 24;
    std::string body(length, '\0');
    if (!ReadExactly(body)) return std::nullopt;
    return platform::text::Utf16LeToWide(body);
  }
  // No more requests from this end; answers still come.
  void EndWriting() { ::shutdown(m_fd.Get(), SHUT_WR); }

 private:
  bool ReadExactly(std::string& bytes) {
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(m_fd.Get(), bytes.data() + have, bytes.size() - have);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  platform::UniqueFd m_fd;
};

std::string Frame(const std::wstring& text) {
  return platform::pipe::EncodeFrame(platform::text::WideToUtf16Le(text));
}

TEST(NamedPipeServer, AnswersEachRequestWithTheSendersCredentials) {
  EchoServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Echo", server, Options()));
  EXPECT_EQ(Ask(L"KsTest_Echo", L"hello"), L"got:hello");
  // Longer than one read of the original pipe (1024 bytes).
  EXPECT_EQ(Ask(L"KsTest_Echo", L"\u00e9" + std::wstring(3000, L'y')), L"got:\u00e9" + std::wstring(3000, L'y'));
  const std::vector<PeerCredentials> peers = server.Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[0].valid);
  EXPECT_EQ(peers[0].uid, static_cast<std::uint32_t>(getuid()));
  EXPECT_EQ(peers[0].pid, static_cast<std::int32_t>(getpid()));
}

// With kept connections a client carries one request after another on one
// connection while others are served beside it, on the server thread and on
// handler threads alike; a client that hangs up after one answer is served
// as before.
TEST(NamedPipeServer, AKeptConnectionCarriesOneRequestAfterAnother) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    EchoServer server;
    const PipeServerOptions options = KeptOptions(handlerThreads);
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Kept", server, options));
    PipeConnection kept = Connect(L"KsTest_Kept");
    PipeConnection beside = Connect(L"KsTest_Kept");
    std::wstring answer;
    for (int i = 0; i < 4; ++i) {
      const std::wstring request = L"q" + std::to_wstring(i);
      ASSERT_EQ(kept.SendText(request, kLongWaitMs), PipeResult::Ok);
      ASSERT_EQ(kept.ReceiveText(answer, kLongWaitMs), PipeResult::Ok);
      EXPECT_EQ(answer, L"got:" + request);
      // The other kept connection, quiet until now, is read as well.
      if (i == 1) {
        ASSERT_EQ(beside.SendText(L"beside", kLongWaitMs), PipeResult::Ok);
        ASSERT_EQ(beside.ReceiveText(answer, kLongWaitMs), PipeResult::Ok);
        EXPECT_EQ(answer, L"got:beside");
      }
    }
    kept.Close();
    EXPECT_EQ(Ask(L"KsTest_Kept", L"once"), L"got:once");
    ASSERT_EQ(beside.SendText(L"after", kLongWaitMs), PipeResult::Ok);
    ASSERT_EQ(beside.ReceiveText(answer, kLongWaitMs), PipeResult::Ok);
    EXPECT_EQ(answer, L"got:after");
    server.Stop();
    // Stopping closes the kept connections too.
    EXPECT_NE(beside.ReceiveText(answer, kLongWaitMs), PipeResult::Ok);
  }
}

TEST(NamedPipeServer, ATooLargeRequestIsDroppedUnanswered) {
  EchoServer server;
  PipeServerOptions options = Options();
  options.maxRequestBytes = 1000;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Large", server, options));
  PipeResult result = PipeResult::Ok;
  Ask(L"KsTest_Large", std::wstring(501, L'x'), &result);
  EXPECT_EQ(result, PipeResult::PeerClosed);
  EXPECT_EQ(Ask(L"KsTest_Large", std::wstring(500, L'x')), L"got:" + std::wstring(500, L'x'));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Silent clients take no turn: with a deadline far longer than the test, a
// request behind a hundred of them, and behind one that sent half its
// request, is answered.
TEST(NamedPipeServer, SilentClientsDoNotHoldARequestBehindThem) {
  EchoServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Silent", server, Options()));
  std::vector<PipeConnection> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(Connect(L"KsTest_Silent"));
  RawClient half(L"KsTest_Silent");
  half.Write(Frame(L"never whole").substr(0, 9));
  EXPECT_EQ(Ask(L"KsTest_Silent", L"behind"), L"got:behind");
  EXPECT_EQ(server.Requests(), std::vector<std::wstring>{L"behind"});
}

// Also with every one of several threads waiting and nothing else going on:
// the deadline alone wakes one of them. A kept connection whose next request
// stops half way has the read deadline from then.
TEST(NamedPipeServer, AClientThatMissesTheDeadlineIsClosedUnanswered) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    EchoServer server;
    const PipeServerOptions options = KeptOptions(handlerThreads, 50);
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Deadline", server, options));
    RawClient kept(L"KsTest_Deadline");
    kept.Write(Frame(L"still here"));
    EXPECT_EQ(kept.ReadAnswer(), L"got:still here");
    RawClient quiet(L"KsTest_Deadline");
    EXPECT_TRUE(quiet.WaitForClose());
    RawClient half(L"KsTest_Deadline");
    half.Write(Frame(L"never whole").substr(0, 9));
    EXPECT_TRUE(half.WaitForClose());
    kept.Write(Frame(L"never whole").substr(0, 9));
    EXPECT_TRUE(kept.WaitForClose());
    EXPECT_EQ(server.Requests(), std::vector<std::wstring>{L"still here"});
  }
}

TEST(NamedPipeServer, PastTheConnectionLimitTheLongestWaitingMakesRoom) {
  EchoServer server;
  PipeServerOptions options = Options();
  options.maxConnections = 2;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Limit", server, options));
  RawClient first(L"KsTest_Limit");
  RawClient second(L"KsTest_Limit");
  EXPECT_EQ(Ask(L"KsTest_Limit", L"third"), L"got:third");
  EXPECT_TRUE(first.WaitForClose());
}

// Requests are handled in the order they became whole, not the order their
// clients connected.
TEST(NamedPipeServer, HandlesRequestsInTheOrderTheyBecameWhole) {
  EchoServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Order", server, Options()));
  RawClient early(L"KsTest_Order");
  const std::string earlyFrame = Frame(L"connected-first");
  early.Write(earlyFrame.substr(0, 6));
  RawClient late(L"KsTest_Order");
  late.Write(Frame(L"whole-first"));
  server.WaitForRequests(1);
  early.Write(earlyFrame.substr(6));
  server.WaitForRequests(2);
  EXPECT_EQ(server.Requests(), (std::vector<std::wstring>{L"whole-first", L"connected-first"}));
}

TEST(NamedPipeServer, TheStopWordEndsTheServerOnlyFromItsOwnProcess) {
  EchoServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Stop", server, Options()));
  // Another process: refused with an empty answer, and serving goes on.
  const pid_t child = ::fork();
  if (child == 0) {
    std::wstring answer;
    const PipeResult r = TransactPipeText(L"KsTest_Stop", L"<x>*SHUTDOWNNOW*</x>", answer);
    ::_exit(r == PipeResult::Ok && answer.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Ask(L"KsTest_Stop", L"after"), L"got:after");
  EXPECT_TRUE(server.IsServing());
  // The server's own process: it ends without answering, anywhere in the text.
  PipeResult result = PipeResult::Ok;
  Ask(L"KsTest_Stop", L"please *SHUTDOWNNOW* now", &result);
  EXPECT_EQ(result, PipeResult::PeerClosed);
  server.Stop();
  EXPECT_FALSE(server.IsServing());
  Ask(L"KsTest_Stop", L"gone", &result, 0);
  EXPECT_EQ(result, PipeResult::NoServer);
  EXPECT_EQ(server.Requests(), std::vector<std::wstring>{L"after"});
}

TEST(NamedPipeServer, StopEndsTheServerWhileClientsAreConnected) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    EchoServer server;
    PipeServerOptions options = Options();
    options.handlerThreads = handlerThreads;
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_StopWait", server, options));
    RawClient quiet(L"KsTest_StopWait");
    // No assertion rests on this pause: it lets the threads that do not
    // wait in the set stand by, where the stop has to reach them too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    EXPECT_TRUE(quiet.WaitForClose());
    EXPECT_FALSE(server.IsServing());
    // A server that stopped may serve again.
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_StopWait", server, options));
    EXPECT_EQ(Ask(L"KsTest_StopWait", L"again"), L"got:again");
  }
}

// With several threads the others, waiting or standing by, end too (Stop
// joins them all).
TEST(NamedPipeServer, AHandlerThatAsksToStopEndsServingWithoutAnAnswer) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    EchoServer server;
    PipeServerOptions options = Options();
    options.handlerThreads = handlerThreads;
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_HandlerStop", server, options));
    PipeResult result = PipeResult::Ok;
    Ask(L"KsTest_HandlerStop", L"stop-by-handler", &result);
    EXPECT_EQ(result, PipeResult::PeerClosed);
    server.Stop();
    EXPECT_FALSE(server.IsServing());
  }
}

// Keeps the reply of every "later" request for the test to answer from
// another thread; answers everything else at once.
class LaterServer final : public CNamedPipeServer {
 public:
  ~LaterServer() override { Stop(); }

  bool TakeRequest(const std::wstring& request, CPipeReply reply) override {
    if (request != L"later") {
      reply.Answer(L"now:" + request);
      return false;
    }
    std::lock_guard guard(m_lock);
    m_kept.push_back(std::move(reply));
    m_changed.notify_all();
    return false;
  }
  // The replies kept so far, once there are `count`.
  std::vector<CPipeReply> TakeKept(std::size_t count) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_kept.size() >= count; });
    return std::exchange(m_kept, {});
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<CPipeReply> m_kept;
};

// A request whose answer the server gives later holds up no request behind
// it; the later answer reaches its sender, and a reply dropped unanswered
// closes its connection.
TEST(NamedPipeServer, ARequestAnsweredLaterHoldsNoOneBehindIt) {
  LaterServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Later", server, Options()));
  std::wstring laterAnswer;
  PipeResult laterResult = PipeResult::IoError;
  std::thread waiting([&] { laterAnswer = Ask(L"KsTest_Later", L"later", &laterResult); });
  std::vector<CPipeReply> kept = server.TakeKept(1);
  EXPECT_EQ(Ask(L"KsTest_Later", L"behind"), L"now:behind");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Peer().pid, static_cast<std::int32_t>(getpid()));
  std::thread answering([reply = std::move(kept[0])]() mutable { reply.Answer(L"done"); });
  answering.join();
  waiting.join();
  EXPECT_EQ(laterResult, PipeResult::Ok);
  EXPECT_EQ(laterAnswer, L"done");

  PipeResult droppedResult = PipeResult::Ok;
  std::thread dropped([&] { Ask(L"KsTest_Later", L"later", &droppedResult); });
  server.TakeKept(1).clear();
  dropped.join();
  EXPECT_EQ(droppedResult, PipeResult::PeerClosed);
}

// A request sent ahead on a kept connection whose answer before it is given
// from another thread (one that waits for no request) is read and answered
// all the same, however many threads serve.
TEST(NamedPipeServer, ARequestSentAheadIsTakenAfterAnAnswerFromAnotherThread) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    LaterServer server;
    // No deadline that would wake a thread by chance.
    const PipeServerOptions options = KeptOptions(handlerThreads, INFINITE);
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_LaterAhead", server, options));
    RawClient client(L"KsTest_LaterAhead");
    client.Write(Frame(L"later") + Frame(L"next"));
    std::vector<CPipeReply> kept = server.TakeKept(1);
    ASSERT_EQ(kept.size(), 1u);
    std::thread answering([reply = std::move(kept[0])]() mutable { reply.Answer(L"done"); });
    answering.join();
    EXPECT_EQ(client.ReadAnswer(), L"done");
    EXPECT_EQ(client.ReadAnswer(), L"now:next");
  }
}

// Many clients at once, each carrying its transactions on one kept
// connection, two at a time written together: every answer reaches its own
// sender, in the order sent, whichever thread read it.
TEST(NamedPipeServer, ManyKeptConnectionsAtOnceEachGetTheirOwnAnswersInOrder) {
  constexpr int kClients = 8;
  constexpr int kRounds = 100;
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    LaterServer server;
    const PipeServerOptions options = KeptOptions(handlerThreads);
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Many", server, options));
    std::vector<std::vector<std::wstring>> answers(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([c, &answers] {
        RawClient client(L"KsTest_Many");
        for (int round = 0; round < kRounds; ++round) {
          const std::wstring name = L"c" + std::to_wstring(c) + L"r" + std::to_wstring(round);
          client.Write(Frame(name + L"a") + Frame(name + L"b"));
          for (int i = 0; i < 2; ++i) answers[c].push_back(client.ReadAnswer().value_or(L"(closed)"));
        }
      });
    }
    for (std::thread& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) {
      ASSERT_EQ(answers[c].size(), std::size_t{2 * kRounds});
      for (int round = 0; round < kRounds; ++round) {
        const std::wstring name = L"now:c" + std::to_wstring(c) + L"r" + std::to_wstring(round);
        EXPECT_EQ(answers[c][2 * round], name + L"a");
        EXPECT_EQ(answers[c][2 * round + 1], name + L"b");
      }
    }
    EXPECT_EQ(server.Handled(), std::size_t{2 * kClients * kRounds});
  }
}

// Holds the request "slow" in its handler until released; answers any other
// at once.
class GateServer final : public CNamedPipeServer {
 public:
  ~GateServer() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const PeerCredentials&, std::wstring& answer) override {
    if (request == L"slow") {
      std::unique_lock lock(m_lock);
      ++m_held;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
    }
    answer = L"got:" + request;
    return false;
  }
  // Waits until `count` slow requests are held at once or were; false when
  // they never are.
  bool WaitUntilHeld(std::size_t count = 1) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kLongWaitMs), [&] { return m_held >= count; });
  }
  void Release() {
    std::lock_guard lock(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::size_t m_held = 0;
  bool m_released = false;
};

TEST(NamedPipeServer, WithHandlerThreadsASlowAnswerHoldsUpNoOther) {
  GateServer server;
  PipeServerOptions options = Options();
  options.handlerThreads = 2;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Pool", server, options));
  std::wstring slowAnswer;
  std::thread slow([&] { slowAnswer = Ask(L"KsTest_Pool", L"slow"); });
  server.WaitUntilHeld();
  // With one handler this would wait for the held answer.
  EXPECT_EQ(Ask(L"KsTest_Pool", L"quick"), L"got:quick");
  server.Release();
  slow.join();
  EXPECT_EQ(slowAnswer, L"got:slow");
  // Stopping with a handler thread per request slot leaves nothing running.
  server.Stop();
  EXPECT_FALSE(server.IsServing());
}

// Slow answers one after another, each held while the next comes: each is
// taken by a thread of its own in turn, and a quick question is still
// answered while all of them are held. The first comes after a quiet spell,
// in which the thread keeping watch sleeps until a request is taken.
TEST(NamedPipeServer, SlowAnswersTakeAThreadEachAndAQuickOneIsStillAnswered) {
  GateServer server;
  PipeServerOptions options = Options();
  options.handlerThreads = 4;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Slows", server, options));
  // No assertion rests on this pause: it only lets the watch fall asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::wstring> slowAnswers(3);
  std::vector<std::thread> slow;
  bool held = true;
  for (std::size_t i = 0; held && i < slowAnswers.size(); ++i) {
    slow.emplace_back([&slowAnswers, i] { slowAnswers[i] = Ask(L"KsTest_Slows", L"slow"); });
    held = server.WaitUntilHeld(i + 1);
    EXPECT_TRUE(held) << "slow request " << i << " was never taken";
  }
  if (held) {
    PipeResult quickResult = PipeResult::Ok;
    EXPECT_EQ(Ask(L"KsTest_Slows", L"quick", &quickResult), L"got:quick") << static_cast<int>(quickResult);
  }
  server.Release();
  for (std::thread& thread : slow) thread.join();
  if (held) {
    for (const std::wstring& answer : slowAnswers) EXPECT_EQ(answer, L"got:slow");
  }
  server.Stop();
  EXPECT_FALSE(server.IsServing());
}

// Lets requests out of its handler when the test says, in the order they
// came in. A request "waits..." first sends the answers held before it, as a
// handler does before it asks a server or a person.
class TurnServer final : public CNamedPipeServer {
 public:
  ~TurnServer() override { Stop(); }
  bool HandleRequest(const std::wstring& request, const PeerCredentials&, std::wstring& answer) override {
    if (request.starts_with(L"waits")) platform::pipe::SendHeldAnswers();
    std::unique_lock lock(m_lock);
    const std::size_t turn = ++m_entered;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_let >= turn; });
    answer = L"got:" + request;
    return false;
  }
  void LetThrough(std::size_t count) {
    std::lock_guard lock(m_lock);
    m_let += count;
    m_changed.notify_all();
  }
  // Waits until the `count`th request is in the handler.
  void WaitForEntered(std::size_t count) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_entered >= count; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::size_t m_entered = 0;
  std::size_t m_let = 0;
};

// Requests read together on a kept connection: each answer waits while the
// next one, already here, is answered, and all go out once the last read is
// answered; a request not yet whole holds nothing back.
TEST(NamedPipeServer, AnswersOfRequestsReadTogetherGoOutWithTheLastOne) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    TurnServer server;
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Together", server, KeptOptions(handlerThreads)));
    RawClient client(L"KsTest_Together");
    client.Write(Frame(L"q1") + Frame(L"q2") + Frame(L"q3"));
    server.LetThrough(2);
    server.WaitForEntered(3);
    EXPECT_FALSE(client.AnswerWaiting());
    server.LetThrough(1);
    for (const wchar_t* expected : {L"got:q1", L"got:q2", L"got:q3"}) EXPECT_EQ(client.ReadAnswer(), expected);
    const std::string begun = Frame(L"q5");
    client.Write(Frame(L"q4") + begun.substr(0, 5));
    server.LetThrough(1);
    EXPECT_EQ(client.ReadAnswer(), L"got:q4");
    client.Write(begun.substr(5));
    server.LetThrough(1);
    EXPECT_EQ(client.ReadAnswer(), L"got:q5");
  }
}

// A held answer waits for no one but the answer being computed: it goes at
// once when the next request's handler is about to wait, and when the next
// request is kept to be answered later.
TEST(NamedPipeServer, AHeldAnswerGoesAtOnceWhenTheNextAnswerWaits) {
  {
    TurnServer server;
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_HeldWait", server, KeptOptions()));
    RawClient client(L"KsTest_HeldWait");
    client.Write(Frame(L"q1") + Frame(L"waits-2") + Frame(L"q3"));
    server.LetThrough(1);
    server.WaitForEntered(2);
    EXPECT_EQ(client.ReadAnswer(), L"got:q1");
    server.LetThrough(2);
    EXPECT_EQ(client.ReadAnswer(), L"got:waits-2");
    EXPECT_EQ(client.ReadAnswer(), L"got:q3");
  }
  LaterServer server;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_HeldLater", server, KeptOptions()));
  RawClient client(L"KsTest_HeldLater");
  client.Write(Frame(L"first") + Frame(L"later"));
  std::vector<CPipeReply> kept = server.TakeKept(1);
  EXPECT_EQ(client.ReadAnswer(), L"now:first");
  ASSERT_EQ(kept.size(), 1u);
  kept[0].Answer(L"done");
  EXPECT_EQ(client.ReadAnswer(), L"done");
}

TEST(NamedPipeServer, ANameInUseIsRefused) {
  EchoServer first;
  EchoServer second;
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Twice", first, Options()));
  EXPECT_FALSE(CreateCommunicationPipe(L"KsTest_Twice", second, Options()));
  EXPECT_EQ(second.LastResult(), PipeResult::Busy);
  EXPECT_FALSE(CreateCommunicationPipe(L"bad/name", second, Options()));
}

}  // namespace

// A client may send its next requests on a kept connection before their
// answers came (pipelined, here in one write): they are answered one after
// another in the order they were sent, also with several handler threads,
// while other connections are served as usual.
TEST(NamedPipeServer, PipelinedRequestsOnAKeptConnectionAreAnsweredInOrder) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    EchoServer server;
    const PipeServerOptions options = KeptOptions(handlerThreads);
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Pipelined", server, options));
    RawClient client(L"KsTest_Pipelined");
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += Frame(L"q" + std::to_wstring(i));
    // A longer one last, so that its bytes come in more than one read.
    burst += Frame(std::wstring(5000, L'z'));
    client.Write(burst);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.ReadAnswer(), L"got:q" + std::to_wstring(i));
    EXPECT_EQ(client.ReadAnswer(), L"got:" + std::wstring(5000, L'z'));
    EXPECT_EQ(Ask(L"KsTest_Pipelined", L"beside"), L"got:beside");
    // After the pipeline the connection is read as before.
    client.Write(Frame(L"after"));
    EXPECT_EQ(client.ReadAnswer(), L"got:after");
  }
}

// A client that stops sending in the middle of its pipeline gets the
// answers of the requests it sent whole, in order, and then the connection
// closes; one that hangs up altogether costs the server nothing more, and
// serving goes on.
TEST(NamedPipeServer, APeerThatHangsUpMidPipelineEndsOnlyItsConnection) {
  EchoServer server;
  const PipeServerOptions options = KeptOptions();
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_PipeHangUp", server, options));
  {
    RawClient client(L"KsTest_PipeHangUp");
    client.Write(Frame(L"one") + Frame(L"two") + Frame(L"three").substr(0, 7));
    client.EndWriting();
    EXPECT_EQ(client.ReadAnswer(), L"got:one");
    EXPECT_EQ(client.ReadAnswer(), L"got:two");
    EXPECT_EQ(client.ReadAnswer(), std::nullopt);
  }
  {
    RawClient gone(L"KsTest_PipeHangUp");
    gone.Write(Frame(L"g1") + Frame(L"g2") + Frame(L"g3"));
  }
  EXPECT_EQ(Ask(L"KsTest_PipeHangUp", L"still"), L"got:still");
  const std::vector<std::wstring> requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], L"one");
  EXPECT_EQ(requests[1], L"two");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), L"three"), 0);
}

// A request sent ahead was whole in time: however long the answer before
// it takes (here past the read deadline), it is answered, and the slow
// answer holds up no other connection.
TEST(NamedPipeServer, ARequestSentAheadOutlastsASlowAnswerBeforeIt) {
  GateServer server;
  const PipeServerOptions options = KeptOptions(2, 50);
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_PipeSlow", server, options));
  RawClient client(L"KsTest_PipeSlow");
  client.Write(Frame(L"slow") + Frame(L"next"));
  server.WaitUntilHeld();
  EXPECT_EQ(Ask(L"KsTest_PipeSlow", L"quick"), L"got:quick");
  // A client accepted after "next" was read has been closed by the read
  // deadline: that deadline has passed for "next" too.
  RawClient quiet(L"KsTest_PipeSlow");
  EXPECT_TRUE(quiet.WaitForClose());
  server.Release();
  EXPECT_EQ(client.ReadAnswer(), L"got:slow");
  EXPECT_EQ(client.ReadAnswer(), L"got:next");
}

// A report's answer, which its sender does not read, goes out with the
// answer to the request sent after it when that one is already here: not
// before it (while its handler runs, nothing can be read), and in order
// after. With nothing after it, with the next request only begun, or on a
// connection that is not kept, it goes at once; when the next one ends the
// connection (the server's own stop word), it still goes out.
TEST(NamedPipeServer, AReportsAnswerGoesWithTheNextAnswerWhenThatRequestIsHere) {
  for (const std::size_t handlerThreads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(handlerThreads);
    EchoServer server;
    const PipeServerOptions options = KeptOptions(handlerThreads);
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_Report", server, options));
    RawClient client(L"KsTest_Report");
    server.Hold(true);
    const std::string begun = Frame(L"question-2");
    client.Write(Frame(L"report-1") + Frame(L"question-1") + Frame(L"report-2") + begun.substr(0, 7));
    server.WaitForRequests(2);
    EXPECT_FALSE(client.AnswerWaiting());
    server.Hold(false);
    EXPECT_EQ(client.ReadAnswer(), L"got:report-1");
    EXPECT_EQ(client.ReadAnswer(), L"got:question-1");
    // The next request only begun: the report is answered at once.
    EXPECT_EQ(client.ReadAnswer(), L"got:report-2");
    client.Write(begun.substr(7));
    EXPECT_EQ(client.ReadAnswer(), L"got:question-2");
    // A report alone, then one with a request after it.
    client.Write(Frame(L"report-3"));
    EXPECT_EQ(client.ReadAnswer(), L"got:report-3");
    client.Write(Frame(L"report-4") + Frame(L"question-4"));
    EXPECT_EQ(client.ReadAnswer(), L"got:report-4");
    EXPECT_EQ(client.ReadAnswer(), L"got:question-4");
  }
  {
    EchoServer server;
    ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_ReportOnce", server, Options()));
    RawClient client(L"KsTest_ReportOnce");
    client.Write(Frame(L"report") + Frame(L"question"));
    EXPECT_EQ(client.ReadAnswer(), L"got:report");
    EXPECT_TRUE(client.WaitForClose());
  }
  EchoServer server;
  const PipeServerOptions options = KeptOptions();
  ASSERT_TRUE(CreateCommunicationPipe(L"KsTest_ReportStop", server, options));
  RawClient client(L"KsTest_ReportStop");
  client.Write(Frame(L"report") + Frame(std::wstring(kPipeStopWord)));
  EXPECT_EQ(client.ReadAnswer(), L"got:report");
  EXPECT_TRUE(client.WaitForClose());
}
