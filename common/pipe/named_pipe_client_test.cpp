// The pipe client against a scripted server: every status a request can end
// with, the waits and cancels around a server that never answers, Stop with
// requests still pending, order under many callers, and large messages.
#include "common/pipe/named_pipe_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread/testing/worker_test_support.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_connection.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/sync/event.h"
#include "platform/thread/system_thread.h"

namespace {

using platform::pipe::PipeConnection;
using platform::pipe::PipeListener;
using platform::pipe::PipeResult;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool StartsWith(const std::wstring& text, std::wstring_view prefix) { return text.rfind(prefix, 0) == 0; }

// A pipe server that takes one connection at a time and acts on the
// request's first word:
//   "hang..."   keeps the connection open and never answers;
//   "hold..."   keeps the connection until ReleaseHeld, then answers as below
//               (it goes on taking other connections meanwhile);
//   "empty..."  answers with an empty message;
//   "close..."  hangs up without answering;
//   otherwise   answers "re:" followed by the request.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::wstring_view name) {
    EXPECT_EQ(m_listener.Listen(name), PipeResult::Ok);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    m_listener.Stop();
    m_thread.join();
  }

  // Answers every held request ("re:" followed by it).
  void ReleaseHeld() {
    std::lock_guard lock(m_mutex);
    for (auto& [request, connection] : m_held) connection.SendText(L"re:" + request, 5000);
    m_held.clear();
  }

  void ClearRequestsForTest() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
  }

  std::vector<std::wstring> Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // True once `n` requests have arrived (waits up to ten seconds).
  bool WaitForRequests(std::size_t n) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_requests.size() >= n; });
  }

 private:
  void Serve() {
    for (;;) {
      PipeConnection connection;
      if (m_listener.Accept(connection, INFINITE) != PipeResult::Ok) return;
      std::wstring request;
      if (connection.ReceiveText(request, 5000) != PipeResult::Ok) continue;
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        // Held before it is seen, so that a release after the wait finds it.
        if (StartsWith(request, L"hold")) m_held.emplace_back(request, std::move(connection));
      }
      m_arrived.notify_all();
      if (!connection.IsOpen()) {
        continue;
      } else if (StartsWith(request, L"hang")) {
        m_hung.push_back(std::move(connection));
      } else if (StartsWith(request, L"empty")) {
        connection.SendText(L"", 5000);
      } else if (!StartsWith(request, L"close")) {
        connection.SendText(L"re:" + request, 5000);
      }
    }
  }

  PipeListener m_listener;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::vector<std::wstring> m_requests;
  std::vector<std::pair<std::wstring, PipeConnection>> m_held;  // under m_mutex
  std::vector<PipeConnection> m_hung;                            // server thread only
  std::thread m_thread;
};

// Stops the client however the test leaves, so that no worker outlives it.
struct StartedClient {
  explicit StartedClient(std::wstring_view name) : client(name) { EXPECT_TRUE(client.Start()); }
  ~StartedClient() { client.Stop(); }
  CNamedPipeClient client;
};

class NamedPipeClientTest : public worker_test::NoThreadLeft {};

TEST_F(NamedPipeClientTest, EveryTransactionOutcomeHasItsStatus) {
  struct Case {
    const char* what;
    bool serverUp;
    std::wstring request;
    PipeClientStatus expected;
    std::wstring reply;
  };
  const std::vector<Case> cases = {
      {"answered", true, L"hello", PipeClientStatus_Success, L"re:hello"},
      {"empty answer", true, L"empty please", PipeClientStatus_NoReceive, L""},
      {"hangs up without answering", true, L"close now", PipeClientStatus_NoReceive, L""},
      {"empty request", true, L"", PipeClientStatus_InvalidRequest, L""},
      {"no server", false, L"hello", PipeClientStatus_NoSend, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScriptedServer> server;
    if (c.serverUp) server = std::make_unique<ScriptedServer>(L"NpcOutcomes");
    StartedClient started(L"NpcOutcomes");
    EXPECT_EQ(started.client.PipePath(), L"\\\\.\\pipe\\NpcOutcomes");
    std::wstring reply = L"stale";
    const auto start = Clock::now();
    EXPECT_EQ(started.client.Query(c.request, reply), c.expected);
    EXPECT_EQ(reply, c.reply);
    // A missing pipe fails at once, as WaitNamedPipe does; only a busy one
    // is waited for.
    EXPECT_LT(MsSince(start), CNamedPipeClient::kPipeWaitMs / 2);
    EXPECT_EQ(started.client.Send(c.request), c.expected);
    if (server) {
      const std::size_t seen = c.request.empty() ? 0 : 2;
      EXPECT_EQ(server->Requests().size(), seen) << "an empty request never reaches the pipe";
    }
  }
}

TEST_F(NamedPipeClientTest, BusyPipeIsWaitedForUpToThePipeWait) {
  platform::pipe::ListenOptions options;
  options.backlog = 1;
  PipeListener listener;  // accepts nobody until told to
  ASSERT_EQ(listener.Listen(L"NpcCrowded", options), PipeResult::Ok);
  std::vector<PipeConnection> fillers;
  platform::pipe::ConnectOptions once;
  once.waitMs = 0;
  PipeResult last = PipeResult::Ok;
  while (last == PipeResult::Ok && fillers.size() < 32) {
    fillers.emplace_back();
    last = platform::pipe::ConnectPipe(L"NpcCrowded", fillers.back(), once);
  }
  fillers.pop_back();
  ASSERT_EQ(last, PipeResult::Busy);

  StartedClient started(L"NpcCrowded");
  started.client.SetTimeLimits(CNamedPipeClient::kQueryWaitMs, 200);
  auto start = Clock::now();
  EXPECT_EQ(started.client.Send(L"hello"), PipeClientStatus_NoSend);
  EXPECT_GE(MsSince(start), 200);

  // The same crowd, cleared while the request waits: it gets through.
  started.client.SetTimeLimits(CNamedPipeClient::kQueryWaitMs, 10000);
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fillers.clear();
    for (;;) {
      PipeConnection c;
      if (listener.Accept(c, 5000) != PipeResult::Ok) return;
      std::wstring request;
      if (c.ReceiveText(request, 5000) == PipeResult::Ok) {
        c.SendText(L"re:" + request, 5000);
        return;
      }
    }
  });
  std::wstring reply;
  EXPECT_EQ(started.client.Query(L"hello", reply), PipeClientStatus_Success);
  EXPECT_EQ(reply, L"re:hello");
  server.join();
}

TEST_F(NamedPipeClientTest, ServerThatNeverAnswersCostsOneWaitAndTheQueueGoesOn) {
  ScriptedServer server(L"NpcSilent");
  StartedClient started(L"NpcSilent");
  CNamedPipeClient& client = started.client;
  client.SetTimeLimits(300, CNamedPipeClient::kPipeWaitMs);

  // A request nobody waits for holds the worker no longer than a caller's
  // wait; the one queued behind it is served after it.
  const PipeClientQueryPtr held = client.QueryAsync(7, L"ShouldBlockSite", L"hang-1", false);
  const PipeClientQueryPtr next = client.QueryAsync(8, L"", L"next", true);
  ASSERT_EQ(held->DoneEvent().Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(held->Status(), PipeClientStatus_NoReceive);
  EXPECT_EQ(held->Response(), L"");
  EXPECT_FALSE(held->Keep());
  EXPECT_EQ(held->ConnectionId(), 7);
  ASSERT_EQ(next->DoneEvent().Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(next->Status(), PipeClientStatus_Success);
  EXPECT_EQ(next->Response(), L"re:next");

  // A waited request whose wait runs out while it runs.
  std::wstring reply = L"untouched";
  EXPECT_EQ(client.Query(L"hang-2", reply), PipeClientStatus_NoProcessed);
  EXPECT_EQ(reply, L"untouched");

  client.SetTimeLimits(CNamedPipeClient::kQueryWaitMs, CNamedPipeClient::kPipeWaitMs);
  EXPECT_EQ(client.Query(L"after", reply), PipeClientStatus_Success);
  EXPECT_EQ(reply, L"re:after");
  EXPECT_EQ(server.Requests(), (std::vector<std::wstring>{L"hang-1", L"next", L"hang-2", L"after"}));
}

// Runs Query on a thread of its own; Wait gives its status.
class AsyncQuery {
 public:
  AsyncQuery(CNamedPipeClient& client, std::wstring request)
      : m_thread([this, &client, request = std::move(request)] { m_status = client.Query(request, m_reply); }) {}
  ~AsyncQuery() {
    if (m_thread.joinable()) m_thread.join();
  }
  PipeClientStatus Wait() {
    m_thread.join();
    return m_status;
  }
  const std::wstring& Reply() const { return m_reply; }

 private:
  PipeClientStatus m_status = PipeClientStatus_Pending;
  std::wstring m_reply;
  std::thread m_thread;
};

TEST_F(NamedPipeClientTest, CallersOfOneClientAreServedAtOnceUpToItsConnections) {
  ScriptedServer server(L"NpcTogether");
  CNamedPipeClient client(L"NpcTogether");  // waited queries need no worker
  client.SetMaxConnections(3);
  std::vector<std::unique_ptr<AsyncQuery>> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(std::make_unique<AsyncQuery>(client, L"hold-" + std::to_wstring(i)));
  // Three reach the server while none is answered; the fourth waits for a
  // connection.
  ASSERT_TRUE(server.WaitForRequests(3));
  while (client.WaitingForConnection() != 1) std::this_thread::yield();
  EXPECT_EQ(server.Requests().size(), 3u);

  server.ReleaseHeld();  // frees a connection for the fourth
  ASSERT_TRUE(server.WaitForRequests(4));
  server.ReleaseHeld();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(queries[i]->Wait(), PipeClientStatus_Success);
    EXPECT_EQ(queries[i]->Reply(), L"re:hold-" + std::to_wstring(i));
  }
  client.Stop();
}

TEST_F(NamedPipeClientTest, TimeOutEndsOnlyTheCallersOwnRequest) {
  struct Case {
    const char* what;
    int connections;
    std::wstring late;              // the request whose wait runs out
    std::vector<std::wstring> seen;  // what reached the server in the end
  };
  const std::vector<Case> cases = {
      // The late request waits in line behind the held one, gives up there
      // and is never sent.
      {"waiting for a connection", 1, L"queued-late", {L"hold-first", L"after"}},
      // The late request runs beside the held one; its end leaves the held
      // one running.
      {"running beside another", 2, L"hang-late", {L"hold-first", L"hang-late", L"after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(L"NpcOwnTimeout");
    StartedClient started(L"NpcOwnTimeout");
    CNamedPipeClient& client = started.client;
    client.SetMaxConnections(c.connections);

    AsyncQuery first(client, L"hold-first");  // its wait is the full one
    ASSERT_TRUE(server.WaitForRequests(1));
    client.SetTimeLimits(200, CNamedPipeClient::kPipeWaitMs);
    std::wstring reply = L"untouched";
    EXPECT_EQ(client.Query(c.late, reply), PipeClientStatus_NoProcessed);
    EXPECT_EQ(reply, L"untouched");
    client.SetTimeLimits(CNamedPipeClient::kQueryWaitMs, CNamedPipeClient::kPipeWaitMs);

    server.ReleaseHeld();
    EXPECT_EQ(first.Wait(), PipeClientStatus_Success);
    EXPECT_EQ(first.Reply(), L"re:hold-first");
    EXPECT_EQ(client.Query(L"after", reply), PipeClientStatus_Success);
    EXPECT_EQ(server.Requests(), c.seen);
  }
}

TEST_F(NamedPipeClientTest, StartFailureIsReportedInTheErrorText) {
  CNamedPipeClient client(L"NpcNoThread");
  EXPECT_EQ(client.LastErrorText(), L"");
  {
    platform::ScopedThreadCreationFailure noThreads;
    EXPECT_FALSE(client.Start());
  }
  EXPECT_EQ(client.LastErrorText(), L"Failed to create CNamedPipeClient Thread");
  client.Stop();
}

TEST_F(NamedPipeClientTest, StopWakesEveryWaiterAndCancelsTheRunningRequest) {
  ScriptedServer server(L"NpcStop");
  auto client = std::make_unique<CNamedPipeClient>(L"NpcStop");
  ASSERT_TRUE(client->Start());
  client->SetMaxConnections(1);

  AsyncQuery running(*client, L"hang");
  ASSERT_TRUE(server.WaitForRequests(1));
  AsyncQuery waiting(*client, L"queued-b");
  while (client->WaitingForConnection() != 1) std::this_thread::yield();
  const PipeClientQueryPtr c = client->QueryAsync(3, L"tag", L"queued-c", true);
  // Both the caller and the worker (with the queued request) wait in line.
  while (client->WaitingForConnection() != 2) std::this_thread::yield();

  const auto start = Clock::now();
  client->Stop();
  // Nobody sat out the whole wait of a query.
  EXPECT_EQ(running.Wait(), PipeClientStatus_NoReceive);
  EXPECT_EQ(waiting.Wait(), PipeClientStatus_NoProcessed);
  EXPECT_LT(MsSince(start), CNamedPipeClient::kQueryWaitMs / 2);
  EXPECT_TRUE(c->IsDone());
  EXPECT_EQ(c->Status(), PipeClientStatus_NoProcessed);
  EXPECT_EQ(server.Requests(), std::vector<std::wstring>{L"hang"}) << "dropped requests are never sent";
  std::wstring reply;
  EXPECT_EQ(client->Query(L"too late", reply), PipeClientStatus_NoProcessed);

  // The record handed out stays the holder's after the client is gone.
  client.reset();
  EXPECT_EQ(c->ToString(),
            L"CPipeClientQuery: caller=tag request=queued-c response= connectionid=3ClientStatus=NoProcessed");
}

TEST_F(NamedPipeClientTest, WaitQuietLastsUntilEveryQueuedRecordAndQuestionHasEnded) {
  ScriptedServer server(L"NpcQuiet");
  StartedClient started(L"NpcQuiet");
  CNamedPipeClient& client = started.client;
  EXPECT_TRUE(client.WaitQuiet(0)) << "nothing asked yet";

  const PipeClientQueryPtr first = client.QueryAsync(1, L"tag", L"hold-first", false);
  const PipeClientQueryPtr second = client.QueryAsync(2, L"tag", L"second", false);
  std::atomic<int> asked{0};
  client.AskAsync(L"hold-question", [&](PipeClientStatus, std::wstring) { ++asked; });
  ASSERT_TRUE(server.WaitForRequests(2));
  // Held by the server: neither the first record nor the question has ended.
  EXPECT_FALSE(client.WaitQuiet(20));

  server.ReleaseHeld();
  ASSERT_TRUE(client.WaitQuiet(10000));
  EXPECT_TRUE(first->IsDone());
  EXPECT_TRUE(second->IsDone());
  EXPECT_EQ(second->Status(), PipeClientStatus_Success);
  EXPECT_EQ(server.Requests().size(), 3u);

  client.Stop();
  EXPECT_FALSE(client.WaitQuiet(0)) << "a stopped client is never quiet";
}

TEST_F(NamedPipeClientTest, KeepsQueueOrderUnderManyCallers) {
  ScriptedServer server(L"NpcOrder");
  StartedClient started(L"NpcOrder");
  CNamedPipeClient& client = started.client;

  std::vector<PipeClientQueryPtr> async;
  std::vector<std::wstring> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(L"async-" + std::to_wstring(i));
    async.push_back(client.QueryAsync(i, L"", sent.back(), true));
  }
  for (std::size_t i = 0; i < async.size(); ++i) {
    ASSERT_EQ(async[i]->DoneEvent().Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(async[i]->Status(), PipeClientStatus_Success);
    EXPECT_EQ(async[i]->Response(), L"re:" + sent[i]);
  }
  EXPECT_EQ(server.Requests(), sent);

  // A waited request goes after the queued ones its caller made before it,
  // though it does not go through the worker.
  server.ClearRequestsForTest();
  std::vector<std::wstring> mixed;
  for (int i = 0; i < 20; ++i) {
    mixed.push_back(L"queued-" + std::to_wstring(i));
    client.QueryAsync(i, L"", mixed.back(), false);
    mixed.push_back(L"waited-" + std::to_wstring(i));
    std::wstring reply;
    EXPECT_EQ(client.Query(mixed.back(), reply), PipeClientStatus_Success);
  }
  ASSERT_TRUE(server.WaitForRequests(mixed.size()));
  EXPECT_EQ(server.Requests(), mixed);
  server.ClearRequestsForTest();
  sent.clear();

  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> callers;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int j = 0; j < kEach; ++j) {
        const std::wstring request = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(j);
        std::wstring reply;
        if (client.Query(request, reply) == PipeClientStatus_Success && reply == L"re:" + request) ++good[t];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;

  // Each caller's requests reached the server in the order it made them.
  const std::vector<std::wstring> seen = server.Requests();
  ASSERT_EQ(seen.size(), sent.size() + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = sent.size(); i < seen.size(); ++i) {
    const std::size_t dash = seen[i].find(L'-');
    const int t = std::stoi(seen[i].substr(1, dash - 1));
    EXPECT_EQ(std::stoi(seen[i].substr(dash + 1)), next[t]++) << "thread " << t;
  }
}

TEST_F(NamedPipeClientTest, LargeRequestAndAnswerPassWhole) {
  ScriptedServer server(L"NpcLarge");
  StartedClient started(L"NpcLarge");
  // 200 KiB of UTF-16 on the wire, with characters outside the basic plane
  // (two units each) along the way.
  std::wstring request;
  while (request.size() < 100 * 1024) request += L"abc\u00e9\u4e2d\U0001F600xyz";
  std::wstring reply;
  EXPECT_EQ(started.client.Query(request, reply), PipeClientStatus_Success);
  EXPECT_EQ(reply, L"re:" + request);
}

}  // namespace
