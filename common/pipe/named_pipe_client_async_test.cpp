// Questions asked without waiting: several of one client in flight at once,
// each reply reaching its own asker as soon as it is whole, the line beyond
// the client's connections, the deadline, Stop, and servers that fail.
#include "common/pipe/named_pipe_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/thread/testing/worker_test_support.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/pipe/pipe_serve_loop.h"
#include "platform/text/codec.h"
#include "platform/base/event_loop.h"
#include "platform/pipe/testing/hand_reactor.h"

namespace {

using platform::pipe::PipeConnection;
using platform::pipe::PipeListener;
using platform::pipe::PipeResult;

// A server that takes every connection, reads its request and keeps it
// until the test answers it by its text: the order of the answers is the
// test's. "close..." hangs up at once, "empty..." answers an empty message.
class HeldServer {
 public:
  explicit HeldServer(std::wstring_view name) {
    EXPECT_EQ(m_listener.Listen(name), PipeResult::Ok);
    m_thread = std::thread([this] { Serve(); });
  }
  ~HeldServer() {
    m_listener.Stop();
    m_thread.join();
  }

  void Answer(const std::wstring& request) {
    std::lock_guard lock(m_mutex);
    auto it = m_held.find(request);
    ASSERT_NE(it, m_held.end()) << "not asked";
    it->second.SendText(L"re:" + request, 5000);
    m_held.erase(it);
  }
  // Hangs up on every request held.
  void DropAll() {
    std::lock_guard lock(m_mutex);
    m_held.clear();
  }
  std::vector<std::wstring> Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  bool WaitForRequests(std::size_t n) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return m_requests.size() >= n; });
  }

 private:
  void Serve() {
    for (;;) {
      PipeConnection connection;
      if (m_listener.Accept(connection, INFINITE) != PipeResult::Ok) return;
      std::wstring request;
      if (connection.ReceiveText(request, 5000) != PipeResult::Ok) continue;
      std::lock_guard lock(m_mutex);
      m_requests.push_back(request);
      if (request.rfind(L"empty", 0) == 0) {
        connection.SendText(L"", 5000);
      } else if (request.rfind(L"close", 0) != 0) {
        m_held.emplace(request, std::move(connection));
      }
      m_arrived.notify_all();
    }
  }

  PipeListener m_listener;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::vector<std::wstring> m_requests;
  std::map<std::wstring, PipeConnection> m_held;
  std::thread m_thread;
};

// The ends of the questions, in the order their callbacks ran.
class Ends {
 public:
  struct End {
    std::wstring tag;
    PipeClientStatus status;
    std::wstring reply;
  };
  CNamedPipeClient::AskCallback For(std::wstring tag) {
    return [this, tag](PipeClientStatus status, std::wstring reply) {
      std::lock_guard lock(m_mutex);
      m_ends.push_back({tag, status, std::move(reply)});
      m_changed.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_ends.size() >= n; });
  }
  std::vector<End> All() {
    std::lock_guard lock(m_mutex);
    return m_ends;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<End> m_ends;
};

class NamedPipeClientAsyncTest : public worker_test::NoThreadLeft {};

TEST_F(NamedPipeClientAsyncTest, RepliesInAnyOrderReachTheirOwnAskerAsSoonAsWhole) {
  HeldServer server(L"NpcAsyncOrder");
  Ends ends;
  {
    CNamedPipeClient client(L"NpcAsyncOrder");
    for (const wchar_t* request : {L"a", L"b", L"c"}) client.AskAsync(request, ends.For(request));
    // All three are with the server at once, none answered yet.
    ASSERT_TRUE(server.WaitForRequests(3));
    EXPECT_TRUE(ends.All().empty());
    for (const wchar_t* request : {L"c", L"a", L"b"}) {
      const std::size_t before = ends.All().size();
      server.Answer(request);
      ASSERT_TRUE(ends.WaitFor(before + 1));
    }
    client.Stop();
  }
  const auto all = ends.All();
  ASSERT_EQ(all.size(), 3u);  // Stop ended nothing twice
  const wchar_t* order[] = {L"c", L"a", L"b"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].tag, order[i]);
    EXPECT_EQ(all[i].status, PipeClientStatus_Success);
    EXPECT_EQ(all[i].reply, L"re:" + all[i].tag);
  }
}

TEST_F(NamedPipeClientAsyncTest, BeyondItsConnectionsAQuestionWaitsInLineInOrder) {
  HeldServer server(L"NpcAsyncLine");
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncLine");
  client.SetMaxQuestions(2);
  for (const wchar_t* request : {L"q1", L"q2", L"q3", L"q4"}) client.AskAsync(request, ends.For(request));
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(client.WaitingForConnection(), 2);
  server.Answer(L"q2");
  ASSERT_TRUE(server.WaitForRequests(3));
  server.Answer(L"q1");
  ASSERT_TRUE(server.WaitForRequests(4));
  server.Answer(L"q3");
  server.Answer(L"q4");
  ASSERT_TRUE(ends.WaitFor(4));
  EXPECT_EQ(server.Requests(), (std::vector<std::wstring>{L"q1", L"q2", L"q3", L"q4"}));
  for (const auto& end : ends.All()) EXPECT_EQ(end.status, PipeClientStatus_Success) << end.tag;
  client.Stop();
}

// Questions and waited requests have connections of their own: a waited
// request that holds the client's only connection does not hold up the
// questions, and questions filling their line do not hold up a waited one.
TEST_F(NamedPipeClientAsyncTest, QuestionsAndWaitedRequestsDoNotWaitForEachOther) {
  HeldServer server(L"NpcAsyncApart");
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncApart");
  client.SetMaxConnections(1);
  client.SetMaxQuestions(2);
  std::wstring reply;
  std::thread waited([&] { EXPECT_EQ(client.Query(L"w1", reply), PipeClientStatus_Success); });
  ASSERT_TRUE(server.WaitForRequests(1));
  for (const wchar_t* request : {L"a1", L"a2", L"a3"}) client.AskAsync(request, ends.For(request));
  ASSERT_TRUE(server.WaitForRequests(3));  // w1 and two questions; a3 in line
  EXPECT_EQ(client.WaitingForConnection(), 1);
  server.Answer(L"w1");
  waited.join();
  EXPECT_EQ(reply, L"re:w1");
  std::thread second([&] { EXPECT_EQ(client.Query(L"w2", reply), PipeClientStatus_Success); });
  ASSERT_TRUE(server.WaitForRequests(4));  // w2 went past the full line of questions
  EXPECT_EQ(server.Requests().back(), L"w2");
  server.Answer(L"w2");
  second.join();
  for (const wchar_t* request : {L"a1", L"a2"}) server.Answer(request);
  ASSERT_TRUE(server.WaitForRequests(5));
  server.Answer(L"a3");
  ASSERT_TRUE(ends.WaitFor(3));
  for (const auto& end : ends.All()) EXPECT_EQ(end.status, PipeClientStatus_Success) << end.tag;
  client.Stop();
}

TEST_F(NamedPipeClientAsyncTest, DeadlineEndsASilentQuestionAndOneStillInLine) {
  HeldServer server(L"NpcAsyncDeadline");
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncDeadline");
  client.SetMaxQuestions(1);
  // The one in line runs out of time long before the one holding the
  // connection does.
  client.SetTimeLimits(2000, 100);
  client.AskAsync(L"silent", ends.For(L"silent"));
  ASSERT_TRUE(server.WaitForRequests(1));
  client.SetTimeLimits(200, 100);
  client.AskAsync(L"behind", ends.For(L"behind"));
  ASSERT_TRUE(ends.WaitFor(2));
  const auto all = ends.All();
  EXPECT_EQ(all[0].tag, L"behind");
  EXPECT_EQ(all[1].tag, L"silent");
  for (const auto& end : all) {
    EXPECT_EQ(end.status, PipeClientStatus_NoProcessed) << end.tag;
    EXPECT_TRUE(end.reply.empty());
  }
  // The one in line was never sent.
  EXPECT_EQ(server.Requests(), std::vector<std::wstring>{L"silent"});
  client.Stop();
  EXPECT_EQ(ends.All().size(), 2u);
}

// The line keeps one timer: a question with an earlier deadline behind one
// with a later deadline still ends at its own, and the other stays in line.
TEST_F(NamedPipeClientAsyncTest, AQuestionInLineEndsAtItsOwnDeadlineBehindALaterOne) {
  HeldServer server(L"NpcAsyncLineTimer");
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncLineTimer");
  client.SetMaxQuestions(1);
  client.SetTimeLimits(120000, 100);
  client.AskAsync(L"silent", ends.For(L"silent"));
  ASSERT_TRUE(server.WaitForRequests(1));
  client.AskAsync(L"later", ends.For(L"later"));
  client.SetTimeLimits(100, 100);
  client.AskAsync(L"earlier", ends.For(L"earlier"));
  ASSERT_TRUE(ends.WaitFor(1));
  auto all = ends.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tag, L"earlier");
  EXPECT_EQ(all[0].status, PipeClientStatus_NoProcessed);
  client.Stop();
  all = ends.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(server.Requests(), std::vector<std::wstring>{L"silent"});
}

TEST_F(NamedPipeClientAsyncTest, StopEndsEveryQuestionOnceAndLaterOnesAtOnce) {
  HeldServer server(L"NpcAsyncStop");
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncStop");
  client.SetMaxQuestions(2);
  for (const wchar_t* request : {L"s1", L"s2", L"s3"}) client.AskAsync(request, ends.For(request));
  ASSERT_TRUE(server.WaitForRequests(2));
  client.Stop();
  ASSERT_EQ(ends.All().size(), 3u);  // every one ended by the time Stop returns
  client.AskAsync(L"late", ends.For(L"late"));
  const auto all = ends.All();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& end : all) EXPECT_EQ(end.status, PipeClientStatus_NoProcessed) << end.tag;
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(NamedPipeClientAsyncTest, FailuresHaveTheStatusOfAWaitedRequest) {
  struct Case {
    const wchar_t* pipe;
    bool serve;
    const wchar_t* request;
    PipeClientStatus status;
  };
  const Case cases[] = {
      {L"NpcAsyncNone", false, L"anything", PipeClientStatus_NoSend},  // nobody listens
      {L"NpcAsyncClose", true, L"close", PipeClientStatus_NoReceive},  // hung up unanswered
      {L"NpcAsyncEmpty", true, L"empty", PipeClientStatus_NoReceive},  // an empty answer
      {L"NpcAsyncBlank", true, L"", PipeClientStatus_InvalidRequest},  // nothing to send
  };
  for (const Case& c : cases) {
    std::optional<HeldServer> server;
    if (c.serve) server.emplace(c.pipe);
    Ends ends;
    CNamedPipeClient client(c.pipe);
    client.AskAsync(c.request, ends.For(c.request));
    ASSERT_TRUE(ends.WaitFor(1)) << c.pipe;
    EXPECT_EQ(ends.All()[0].status, c.status) << c.pipe;
    client.Stop();
  }
}

TEST_F(NamedPipeClientAsyncTest, ServerGoneMidQuestionAndCancelEndOnlyTheRunningOnes) {
  HeldServer server(L"NpcAsyncGone");
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncGone");
  client.AskAsync(L"g1", ends.For(L"g1"));
  ASSERT_TRUE(server.WaitForRequests(1));
  server.DropAll();
  ASSERT_TRUE(ends.WaitFor(1));
  EXPECT_EQ(ends.All()[0].status, PipeClientStatus_NoReceive);

  client.AskAsync(L"g2", ends.For(L"g2"));
  ASSERT_TRUE(server.WaitForRequests(2));
  client.CancelPendingIo();
  ASSERT_TRUE(ends.WaitFor(2));
  EXPECT_EQ(ends.All()[1].status, PipeClientStatus_NoReceive);
  // The client goes on after a cancel.
  client.AskAsync(L"g3", ends.For(L"g3"));
  ASSERT_TRUE(server.WaitForRequests(3));
  server.Answer(L"g3");
  ASSERT_TRUE(ends.WaitFor(3));
  EXPECT_EQ(ends.All()[2].status, PipeClientStatus_Success);
  client.Stop();
}

// Asked on a thread that runs a reactor, a question is awaited there: its
// answer frees its connection for the one in line, which then goes on the
// same reactor; Stop answers what the reactor still awaits, once.
TEST_F(NamedPipeClientAsyncTest, OnAReactorTheLineMovesOnThereAndStopEndsTheRestOnce) {
  HeldServer server(L"NpcAsyncReactor");
  Ends ends;
  platform::pipe::testing::HandReactor reactor;
  CNamedPipeClient client(L"NpcAsyncReactor");
  client.SetMaxQuestions(1);
  client.AskAsync(L"first", ends.For(L"first"), &reactor);
  client.AskAsync(L"second", ends.For(L"second"), &reactor);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(reactor.Watching(), 1u);
  EXPECT_EQ(client.WaitingForConnection(), 1);
  server.Answer(L"first");
  ASSERT_TRUE(reactor.RunUntil([&] { return ends.All().size() == 1; }));
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(reactor.Watching(), 1u);  // the second, sent from the first's callback
  client.Stop();
  server.DropAll();
  ASSERT_TRUE(reactor.RunUntil([&] { return reactor.Watching() == 0; }));
  const auto all = ends.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tag, L"first");
  EXPECT_EQ(all[0].status, PipeClientStatus_Success);
  EXPECT_EQ(all[0].reply, L"re:first");
  EXPECT_EQ(all[1].tag, L"second");
  EXPECT_EQ(all[1].status, PipeClientStatus_NoProcessed);
}

}  // namespace

namespace {

// Questions asked together go out on one connection and are answered in
// order when the client keeps connections and has room for them all in
// flight; otherwise each is asked on its own, as AskAsyncBytes asks it.
// Either way each ends once, with its own reply.
TEST_F(NamedPipeClientAsyncTest, QuestionsAskedTogetherShareOneConnectionWhereTheyMay) {
  struct Case {
    bool keep;
    int maxQuestions;
    int questions;  // more than a round's few takes the long road
    bool oneConnection;
  };
  const Case cases[] = {{true, 64, 2, true}, {true, 1, 2, true}, {false, 64, 2, false}, {true, 64, 7, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::wstring name = L"NpcAsyncTogether" + std::to_wstring(n++);
    // Answers "re:<request>@<connection>".
    platform::pipe::PipeServeLoop server;
    server.SetKeepConnections(true);
    ASSERT_EQ(server.Start(name,
                           [&server](platform::pipe::PipeServeLoop::Request r) {
                             server.Answer(r.id,
                                           platform::text::WideToUtf16Le(
                                               L"re:" + platform::text::Utf16LeToWide(r.message) + L"@" +
                                               std::to_wstring(r.connection)));
                             return true;
                           }),
              PipeResult::Ok);
    Ends ends;
    CNamedPipeClient client(name);
    client.SetKeepConnections(c.keep);
    client.SetMaxQuestions(c.maxQuestions);
    std::vector<std::wstring> tags;
    std::vector<std::shared_ptr<const std::string>> requests;
    std::vector<CNamedPipeClient::AskBytesCallback> done;
    for (int i = 0; i < c.questions; ++i) {
      tags.push_back(L"q" + std::to_wstring(i));
      requests.push_back(std::make_shared<const std::string>(platform::text::WideToUtf16Le(tags.back())));
      done.push_back([end = ends.For(tags.back())](PipeClientStatus status, std::string reply) {
        end(status, platform::text::Utf16LeToWide(reply));
      });
    }
    client.AskAsyncBytesTogether(requests, done);
    ASSERT_TRUE(ends.WaitFor(static_cast<std::size_t>(c.questions)));
    client.Stop();
    server.Stop();
    const auto all = ends.All();
    ASSERT_EQ(all.size(), tags.size());
    std::map<std::wstring, std::wstring> replies;
    for (const auto& end : all) {
      EXPECT_EQ(end.status, PipeClientStatus_Success) << end.tag;
      replies[end.tag] = end.reply;
    }
    std::set<std::wstring> connections;
    for (const std::wstring& tag : tags) {
      const std::wstring& reply = replies[tag];
      EXPECT_EQ(reply.rfind(L"re:" + tag + L"@", 0), 0u) << reply;
      connections.insert(reply.substr(reply.find(L'@') + 1));
    }
    EXPECT_EQ(connections.size() == 1, c.oneConnection);
    if (c.keep && c.maxQuestions > 1) {
      for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].tag, tags[i]) << "answered in order";
    }
  }
}

// A client's questions in flight and the connections its loop keeps are
// sized together: a burst twice the limit fills every connection, and the
// half that waited in line travels on the connections the first half
// leaves, with no connection closed and made anew between them.
TEST_F(NamedPipeClientAsyncTest, TheLineBehindAFullSetOfQuestionsTakesTheirKeptConnections) {
  constexpr int kLimit = CNamedPipeClient::kMaxQuestions;
  // Holds the questions until a whole set is with it, then answers them all
  // at once (each "@<connection>").
  platform::pipe::PipeServeLoop server;
  server.SetKeepConnections(true);
  std::vector<platform::pipe::PipeServeLoop::Request> held;
  std::size_t most = 0;
  ASSERT_EQ(server.Start(L"NpcAsyncKeptSet",
                         [&](platform::pipe::PipeServeLoop::Request r) {
                           held.push_back(std::move(r));
                           most = std::max(most, held.size());
                           if (held.size() < static_cast<std::size_t>(kLimit)) return true;
                           // An answer may bring the connection's next
                           // question in at once, into a new set.
                           std::vector<platform::pipe::PipeServeLoop::Request> set;
                           set.swap(held);
                           for (auto& each : set) {
                             server.Answer(each.id, platform::text::WideToUtf16Le(
                                                                L"@" + std::to_wstring(each.connection)));
                           }
                           return true;
                         }),
            PipeResult::Ok);
  Ends ends;
  CNamedPipeClient client(L"NpcAsyncKeptSet");
  client.SetKeepConnections(true);
  EXPECT_EQ(client.MaxQuestions(), kLimit);
  for (int i = 0; i < 2 * kLimit; ++i) client.AskAsync(L"q" + std::to_wstring(i), ends.For(std::to_wstring(i)));
  ASSERT_TRUE(ends.WaitFor(2 * kLimit));
  client.Stop();
  server.Stop();
  EXPECT_EQ(most, static_cast<std::size_t>(kLimit));
  std::set<std::wstring> connections;
  for (const auto& end : ends.All()) {
    EXPECT_EQ(end.status, PipeClientStatus_Success) << end.tag;
    connections.insert(end.reply);
  }
  EXPECT_EQ(connections.size(), static_cast<std::size_t>(kLimit));
}

// Questions that an event loop asks with kept connections travel on that
// loop's few connections, written together: they are not held to the
// connections' limit, nor started one by one from its line as others end.
// Elsewhere the limit holds.
TEST_F(NamedPipeClientAsyncTest, AnEventLoopsQuestionsAreNotHeldToTheConnectionsLimit) {
  constexpr int kLimit = 2;
  constexpr int kQuestions = 12;
  struct Case {
    bool fromLoop;
    bool keep;
    int inLine;  // right after they were asked
  };
  const Case cases[] = {{true, true, 0}, {false, true, kQuestions - kLimit}, {true, false, kQuestions - kLimit}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::wstring name = L"NpcAsyncLoopLimit" + std::to_wstring(n++);
    // Answers "@<connection>" once every question has come, so that all
    // are in flight at once.
    platform::pipe::PipeServeLoop server;
    server.SetKeepConnections(true);
    std::vector<platform::pipe::PipeServeLoop::Request> held;
    ASSERT_EQ(server.Start(name,
                           [&](platform::pipe::PipeServeLoop::Request r) {
                             held.push_back(std::move(r));
                             if (c.inLine == 0 && held.size() < static_cast<std::size_t>(kQuestions)) return true;
                             std::vector<platform::pipe::PipeServeLoop::Request> set;
                             set.swap(held);
                             for (auto& each : set) {
                               server.Answer(each.id,
                                             platform::text::WideToUtf16Le(L"@" + std::to_wstring(each.connection)));
                             }
                             return true;
                           }),
              PipeResult::Ok);
    platform::EventLoop loop;
    ASSERT_TRUE(loop.Start());
    Ends ends;
    CNamedPipeClient client(name);
    client.SetKeepConnections(c.keep);
    client.SetMaxQuestions(kLimit);
    std::mutex asked;
    std::condition_variable askedChanged;
    int inLine = -1;
    ASSERT_TRUE(loop.Post([&] {
      for (int i = 0; i < kQuestions; ++i) {
        client.AskAsync(L"q" + std::to_wstring(i), ends.For(std::to_wstring(i)), c.fromLoop ? &loop : nullptr);
      }
      std::lock_guard lock(asked);
      inLine = client.WaitingForConnection();
      askedChanged.notify_all();
    }));
    {
      std::unique_lock lock(asked);
      ASSERT_TRUE(askedChanged.wait_for(lock, std::chrono::seconds(30), [&] { return inLine >= 0; }));
    }
    EXPECT_EQ(inLine, c.inLine);
    ASSERT_TRUE(ends.WaitFor(kQuestions));
    client.Stop();
    loop.Stop();
    server.Stop();
    std::set<std::wstring> connections;
    for (const auto& end : ends.All()) {
      EXPECT_EQ(end.status, PipeClientStatus_Success) << end.tag;
      connections.insert(end.reply);
    }
    // The loop's round went on one connection.
    if (c.inLine == 0) {
      EXPECT_EQ(connections.size(), 1u);
    }
  }
}

}  // namespace
