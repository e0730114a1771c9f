// The two epoll loops of the pipe library against each other and against a
// hand-driven peer: the serving loop hands over each request as soon as it
// is whole, whatever order the clients finish in, and answers in any order;
// the exchange loop carries many exchanges at once and ends each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <memory>
#include <tuple>
#include <sys/socket.h>
#include <utility>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_serve_loop.h"

namespace platform::pipe {
namespace {

// What the serving loop handed over, in order.
class Arrivals {
 public:
  bool Add(PipeServeLoop::Request request) {
    std::lock_guard guard(m_lock);
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
    return true;
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_requests.size() >= n; });
  }
  std::vector<PipeServeLoop::Request> All() {
    std::lock_guard guard(m_lock);
    return m_requests;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<PipeServeLoop::Request> m_requests;
};

TEST(PipeServeLoop, HandsOverEachRequestWhenWholeAndAnswersInAnyOrder) {
  Arrivals arrivals;
  PipeServeLoop loop;
  ASSERT_EQ(loop.Start(L"ServeLoopOrder", [&](PipeServeLoop::Request r) { return arrivals.Add(std::move(r)); }),
            PipeResult::Ok);
  PipeConnection slow;
  PipeConnection quick;
  ConnectOptions options;
  options.waitMs = 5000;
  ASSERT_EQ(ConnectPipe(L"ServeLoopOrder", slow, options), PipeResult::Ok);
  ASSERT_EQ(ConnectPipe(L"ServeLoopOrder", quick, options), PipeResult::Ok);
  // The first client's request is half sent: it must hold up nobody.
  const std::string frame = EncodeFrame("slow request");
  ASSERT_EQ(::send(slow.NativeHandle(), frame.data(), 6, MSG_NOSIGNAL), 6);
  ASSERT_EQ(quick.Send("quick", 5000), PipeResult::Ok);
  ASSERT_TRUE(arrivals.WaitFor(1));
  EXPECT_EQ(arrivals.All()[0].message, "quick");
  EXPECT_EQ(arrivals.All()[0].connection, 2u);  // numbered in the order the clients connected
  ASSERT_EQ(::send(slow.NativeHandle(), frame.data() + 6, frame.size() - 6, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - 6));
  ASSERT_TRUE(arrivals.WaitFor(2));
  EXPECT_EQ(arrivals.All()[1].message, "slow request");
  EXPECT_TRUE(arrivals.All()[1].peer.valid);
  // Answered the other way round; each gets its own.
  loop.Answer(arrivals.All()[1].id, "to slow");
  loop.Answer(arrivals.All()[0].id, "to quick");
  std::string got;
  ASSERT_EQ(slow.Receive(got, 5000), PipeResult::Ok);
  EXPECT_EQ(got, "to slow");
  ASSERT_EQ(quick.Receive(got, 5000), PipeResult::Ok);
  EXPECT_EQ(got, "to quick");
  loop.Stop();
  EXPECT_FALSE(loop.IsServing());
}

// A client on a kept connection that writes several requests at once.
PipeConnection ConnectAndSend(const wchar_t* name, const std::vector<std::string>& requests) {
  PipeConnection connection;
  ConnectOptions options;
  options.waitMs = 5000;
  EXPECT_EQ(ConnectPipe(name, connection, options), PipeResult::Ok);
  std::string frames;
  for (const std::string& request : requests) frames += EncodeFrame(request);
  EXPECT_EQ(::send(connection.NativeHandle(), frames.data(), frames.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frames.size()));
  return connection;
}

// What a connection gets back until it ends or `count` answers came
// ("<closed>" marks its end).
std::vector<std::string> AnswersOf(PipeConnection& connection, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    std::string answer;
    const PipeResult result = connection.Receive(answer, 30000);
    if (result != PipeResult::Ok) {
      got.push_back(result == PipeResult::PeerClosed ? "<closed>" : PipeResultName(result));
      break;
    }
    got.push_back(answer);
  }
  return got;
}

// Requests a client sent ahead of their answers on a kept connection are
// all handed on at once, each its own transaction; whatever order they are
// answered or closed in, the answers go back in the order the requests came.
TEST(PipeServeLoop, PipelinedRequestsAreHandedOnTogetherAndAnsweredInTheirOrder) {
  enum class Then { kKeepSending, kStopSending, kHangUp };
  struct Case {
    const char* name;
    std::vector<int> answerOrder;  // by place; a negative place is closed instead
    Then then;                     // what the client does once its requests are handed on
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}, Then::kKeepSending, {"re:a", "re:b", "re:c"}},
      {"last first", {2, 1, 0}, Then::kKeepSending, {"re:a", "re:b", "re:c"}},
      {"middle first", {1, 0, 2}, Then::kKeepSending, {"re:a", "re:b", "re:c"}},
      // A request closed unanswered ends the connection in its turn.
      {"middle closed", {2, -1, 0}, Then::kKeepSending, {"re:a", "<closed>"}},
      // A client done sending still gets the answers to what it sent.
      {"client done sending", {2, 0, 1}, Then::kStopSending, {"re:a", "re:b", "re:c", "<closed>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals arrivals;
    PipeServeLoop loop;
    loop.SetKeepConnections(true);
    ASSERT_EQ(loop.Start(L"ServeLoopPipelined", [&](PipeServeLoop::Request r) { return arrivals.Add(std::move(r)); }),
              PipeResult::Ok);
    PipeConnection client = ConnectAndSend(L"ServeLoopPipelined", {"a", "b", "c"});
    ASSERT_TRUE(arrivals.WaitFor(3));  // none waits for an answer before it
    if (c.then == Then::kStopSending) ::shutdown(client.NativeHandle(), SHUT_WR);
    const auto requests = arrivals.All();
    for (const int place : c.answerOrder) {
      const PipeServeLoop::Request& r = requests[static_cast<std::size_t>(place < 0 ? -place : place)];
      EXPECT_EQ(r.connection, 1u);
      if (place < 0) {
        loop.Close(r.id);
      } else {
        loop.Answer(r.id, "re:" + r.message);
      }
    }
    EXPECT_EQ(AnswersOf(client, c.expected.size()), c.expected);
    // Each was a request of its own: answered once, later answers to it are
    // not sent again.
    if (c.then == Then::kKeepSending) {
      loop.Answer(requests[0].id, "again");
      PipeConnection next = ConnectAndSend(L"ServeLoopPipelined", {"d"});
      ASSERT_TRUE(arrivals.WaitFor(4));
      loop.Answer(arrivals.All()[3].id, "re:d");
      EXPECT_EQ(AnswersOf(next, 1), std::vector<std::string>{"re:d"});
    }
    loop.Stop();
  }
}

// One slow answer holds back only the answers after it on its own
// connection: another connection's go at once, and a request that comes
// while it waits is handed on and answered in its turn.
TEST(PipeServeLoop, ASlowAnswerHoldsOnlyTheAnswersBehindItOnItsConnection) {
  Arrivals arrivals;
  PipeServeLoop loop;
  loop.SetKeepConnections(true);
  std::mutex lock;
  std::optional<PipeServeLoop::RequestId> slow;
  ASSERT_EQ(loop.Start(L"ServeLoopSlow",
                       [&](PipeServeLoop::Request r) {
                         if (r.message == "slow") {
                           std::lock_guard guard(lock);
                           slow = r.id;
                         } else {
                           loop.Answer(r.id, "re:" + r.message);
                         }
                         return arrivals.Add(std::move(r));
                       }),
            PipeResult::Ok);
  PipeConnection held = ConnectAndSend(L"ServeLoopSlow", {"slow", "a2"});
  ASSERT_TRUE(arrivals.WaitFor(2));
  PipeConnection other = ConnectAndSend(L"ServeLoopSlow", {"b1", "b2"});
  EXPECT_EQ(AnswersOf(other, 2), (std::vector<std::string>{"re:b1", "re:b2"}));
  // Mid-way: the held connection's next request comes after the others.
  const std::string late = EncodeFrame("a3");
  ASSERT_EQ(::send(held.NativeHandle(), late.data(), late.size(), MSG_NOSIGNAL), static_cast<ssize_t>(late.size()));
  ASSERT_TRUE(arrivals.WaitFor(5));
  {
    std::lock_guard guard(lock);
    ASSERT_TRUE(slow.has_value());
    loop.Answer(*slow, "re:slow");
  }
  EXPECT_EQ(AnswersOf(held, 3), (std::vector<std::string>{"re:slow", "re:a2", "re:a3"}));
  loop.Stop();
}

// A connection that breaks with requests in flight takes their answers
// with it, whether they were given before the break was seen or after;
// the serving goes on for everyone else.
TEST(PipeServeLoop, AConnectionBrokenMidRoundTakesOnlyItsOwnAnswers) {
  for (const bool answerAtOnce : {true, false}) {
    SCOPED_TRACE(answerAtOnce ? "answered at once" : "answered after the break");
    Arrivals arrivals;
    PipeServeLoop loop;
    loop.SetKeepConnections(true);
    ASSERT_EQ(loop.Start(L"ServeLoopBroken",
                         [&](PipeServeLoop::Request r) {
                           if (answerAtOnce || r.connection != 1) loop.Answer(r.id, "re:" + r.message);
                           return arrivals.Add(std::move(r));
                         }),
              PipeResult::Ok);
    {
      PipeConnection broken = ConnectAndSend(L"ServeLoopBroken", {"x1", "x2", "x3"});
      // A request cut off in the middle of its frame, then the hang-up.
      const std::string part = EncodeFrame("x4").substr(0, 5);
      ASSERT_EQ(::send(broken.NativeHandle(), part.data(), part.size(), MSG_NOSIGNAL), 5);
      ASSERT_TRUE(arrivals.WaitFor(3));
    }
    const auto requests = arrivals.All();
    for (const auto& r : requests) loop.Answer(r.id, "late");
    PipeConnection other = ConnectAndSend(L"ServeLoopBroken", {"y1", "y2"});
    EXPECT_EQ(AnswersOf(other, 2), (std::vector<std::string>{"re:y1", "re:y2"}));
    EXPECT_EQ(arrivals.All().size(), 5u);  // the cut-off request was never handed on
    loop.Stop();
  }
}

// A client that sends more requests than the serving loop takes at once is
// read again as their answers go, and gets every answer in order. The
// requests are one byte each, so that those past the limit are all read
// already when the limit is reached: nothing more comes from the socket to
// report the connection again.
TEST(PipeServeLoop, AClientFarAheadOfItsAnswersIsReadAgainAsTheyGo) {
  constexpr std::size_t kHeld = PipeServeLoop::kMaxUnansweredPerConnection;
  constexpr std::size_t kCount = 2 * 4096 / (kFrameHeaderSize + 1);
  static_assert(kCount > kHeld);
  std::vector<PipeServeLoop::RequestId> held;
  std::size_t handed = 0;
  PipeServeLoop loop;
  loop.SetKeepConnections(true);
  // Answers (each with its place) only a set of the most it may hold, or
  // the last set, after the read that brought it: a set never completed
  // (the connection not read again) would leave the client waiting.
  ASSERT_EQ(loop.Start(L"ServeLoopFarAhead",
                       [&](PipeServeLoop::Request r) {
                         held.push_back(r.id);
                         ++handed;
                         if (held.size() == kHeld || r.message == "z") {
                           const std::size_t first = handed - held.size();
                           loop.RunAt(std::chrono::steady_clock::now(), [&loop, set = std::move(held), first] {
                                        for (std::size_t i = 0; i < set.size(); ++i) {
                                          loop.Answer(set[i], std::to_string(first + i));
                                        }
                                      });
                           held.clear();
                         }
                         return true;
                       }),
            PipeResult::Ok);
  std::vector<std::string> requests(kCount, "x");
  requests.back() = "z";
  PipeConnection client = ConnectAndSend(L"ServeLoopFarAhead", requests);
  const std::vector<std::string> got = AnswersOf(client, kCount);
  ASSERT_EQ(got.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
  loop.Stop();
}

TEST(PipeExchangeLoop, ManyExchangesAtOnceEachEndOnce) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<PipeServeLoop::RequestId, std::string>> held;
  PipeServeLoop server;
  ASSERT_EQ(server.Start(L"ExchangeLoopMany",
                         [&](PipeServeLoop::Request r) {
                           std::lock_guard guard(lock);
                           held.emplace_back(r.id, r.message);
                           changed.notify_all();
                           return true;
                         }),
            PipeResult::Ok);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  constexpr int kCount = 20;
  std::map<std::string, int> ends;
  std::map<std::string, PipeResult> results;
  for (int i = 0; i < kCount; ++i) {
    const std::string request = std::string("q").append(std::to_string(i));
    loop.Begin(L"ExchangeLoopMany", request, {},
               [&, request](PipeResult result, ExchangeStage, std::string answer) {
                 std::lock_guard guard(lock);
                 ++ends[request];
                 results[request] = result;
                 if (result == PipeResult::Ok) {
                   EXPECT_EQ(answer, "re:" + request);
                 }
                 changed.notify_all();
               });
  }
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return held.size() == kCount; }));
  }
  // Every request is with the server at once; half of them are answered,
  // in reverse order of arrival, and each reaches its own asker; Stop cuts
  // off the rest.
  for (int i = kCount - 1; i >= kCount / 2; --i) server.Answer(held[i].first, "re:" + held[i].second);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return ends.size() == kCount / 2; }));
  }
  loop.Stop();
  server.Stop();
  std::lock_guard guard(lock);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kCount));
  int answered = 0;
  for (const auto& [request, count] : ends) {
    EXPECT_EQ(count, 1) << request;
    if (results[request] == PipeResult::Ok) {
      ++answered;
    } else {
      EXPECT_EQ(results[request], PipeResult::Cancelled) << request;
    }
  }
  EXPECT_EQ(answered, kCount / 2);
}

// A question goes out whole, header and body, whatever its size (one larger
// than the socket takes at once is sent on by the loop), begun on another
// thread or on the loop's own; a name that does not resolve ends at the
// connect on both roads.
TEST(PipeExchangeLoop, EveryQuestionSizeArrivesWholeOnBothRoads) {
  PipeServeLoop server;
  ASSERT_EQ(server.Start(L"ExchangeLoopSizes",
                         [&server](PipeServeLoop::Request r) {
                           server.Answer(r.id, std::to_string(r.message.size()) + ":" + r.message.substr(0, 8) +
                                                           ":" + r.message.substr(r.message.size() - std::min<std::size_t>(r.message.size(), 8)));
                           return true;
                         }),
            PipeResult::Ok);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  struct Case {
    const wchar_t* name;
    std::size_t size;
    PipeResult result;
  };
  const Case cases[] = {
      {L"ExchangeLoopSizes", 1, PipeResult::Ok},
      {L"ExchangeLoopSizes", 3, PipeResult::Ok},
      {L"ExchangeLoopSizes", 5000, PipeResult::Ok},
      {L"ExchangeLoopSizes", 3 * 1024 * 1024 + 1, PipeResult::Ok},
      {L"../ExchangeLoopSizes", 10, PipeResult::InvalidName},
  };
  for (const bool onLoop : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (onLoop ? " on the loop" : " elsewhere"));
      std::string request(c.size, 'x');
      for (std::size_t i = 0; i < request.size(); i += 7) request[i] = static_cast<char>('a' + i % 26);
      std::promise<std::pair<PipeResult, std::string>> ended;
      auto begin = [&] {
        loop.Begin(c.name, request, {}, [&](PipeResult result, ExchangeStage stage, std::string answer) {
          if (result != PipeResult::Ok) {
            EXPECT_EQ(stage, ExchangeStage::Connect);
          }
          ended.set_value({result, std::move(answer)});
        });
      };
      if (onLoop) {
        loop.RunAt(std::chrono::steady_clock::now(), begin);
      } else {
        std::thread(begin).join();
      }
      auto future = ended.get_future();
      ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      const auto [result, answer] = future.get();
      EXPECT_EQ(result, c.result);
      if (c.result == PipeResult::Ok) {
        const std::size_t tail = std::min<std::size_t>(request.size(), 8);
        EXPECT_EQ(answer, std::to_string(request.size()) + ":" + request.substr(0, 8) + ":" +
                              request.substr(request.size() - tail));
      }
    }
  }
  loop.Stop();
  server.Stop();
}

// Exchanges begun on other threads connect and send there; the loop sleeps
// until the earliest deadline it knows, so a later exchange with an earlier
// deadline must still end on time, and every end comes on the loop's thread.
TEST(PipeExchangeLoop, ALaterExchangeWithAnEarlierDeadlineEndsOnTime) {
  PipeServeLoop server;  // takes every request and never answers
  ASSERT_EQ(server.Start(L"ExchangeLoopDeadline", [](PipeServeLoop::Request) { return true; }), PipeResult::Ok);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::pair<PipeResult, ExchangeStage>> ends;
  auto begin = [&](std::string request, std::chrono::milliseconds within) {
    ExchangeOptions options;
    options.deadline = std::chrono::steady_clock::now() + within;
    loop.Begin(L"ExchangeLoopDeadline", request, options,
               [&, request](PipeResult result, ExchangeStage stage, std::string) {
                 EXPECT_TRUE(loop.OnLoopThread()) << request;
                 std::lock_guard guard(lock);
                 ends[request] = {result, stage};
                 changed.notify_all();
               });
  };
  begin("long", std::chrono::minutes(10));
  begin("short", std::chrono::milliseconds(200));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return ends.count("short") == 1; }));
    EXPECT_EQ(ends["short"].first, PipeResult::TimedOut);
    EXPECT_EQ(ends["short"].second, ExchangeStage::Receive);  // it was sent
    EXPECT_EQ(ends.count("long"), 0u);
  }
  loop.Stop();
  server.Stop();
  std::lock_guard guard(lock);
  EXPECT_EQ(ends["long"].first, PipeResult::Cancelled);
}

// Exchanges that keep their connection carry one transaction after another
// on it, begun on other threads or on the loop's own. One the server closes
// unanswered ends as a new connection's would, and the next takes a new
// connection; one whose kept connection the server left before it was sent
// takes a new connection at once; one that does not keep closes its own.
TEST(PipeExchangeLoop, KeptConnectionsCarryOneTransactionAfterAnother) {
  std::unique_ptr<PipeServeLoop> server;
  auto serve = [&server] {
    server = std::make_unique<PipeServeLoop>();
    server->SetKeepConnections(true);
    PipeServeLoop* const serving = server.get();
    return server->Start(L"ExchangeLoopKept", [serving](PipeServeLoop::Request r) {
      if (r.message == "drop") {
        serving->Close(r.id);
      } else {
        serving->Answer(r.id, r.message + "@" + std::to_string(r.connection));
      }
      return true;
    });
  };
  ASSERT_EQ(serve(), PipeResult::Ok);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  // Where a question is begun: a plain thread, the exchange loop's own, or
  // a thread that runs an event loop (the answer is then awaited there, and
  // the kept connection's registration stays in that loop between
  // questions).
  enum class Where { kThread, kLoop, kReactor };
  struct Step {
    const char* request;
    Where where;
    bool keep;
    bool restartServerFirst;
    PipeResult result;
    ExchangeStage stage;
    const char* answer;
  };
  constexpr Where kThread = Where::kThread;
  constexpr Where kLoop = Where::kLoop;
  constexpr Where kReactor = Where::kReactor;
  const Step steps[] = {
      {"a", kThread, true, false, PipeResult::Ok, ExchangeStage::Done, "a@1"},
      {"b", kLoop, true, false, PipeResult::Ok, ExchangeStage::Done, "b@1"},
      {"c", kThread, true, false, PipeResult::Ok, ExchangeStage::Done, "c@1"},
      {"drop", kLoop, true, false, PipeResult::PeerClosed, ExchangeStage::Receive, ""},
      {"d", kThread, true, false, PipeResult::Ok, ExchangeStage::Done, "d@2"},
      {"e", kLoop, true, true, PipeResult::Ok, ExchangeStage::Done, "e@1"},
      {"f", kThread, true, true, PipeResult::Ok, ExchangeStage::Done, "f@1"},
      {"g", kThread, false, false, PipeResult::Ok, ExchangeStage::Done, "g@2"},
      {"h", kLoop, true, false, PipeResult::Ok, ExchangeStage::Done, "h@1"},
      // Questions one after another on a reactor: it takes the kept
      // connection and keeps it for its own questions, while the exchange
      // loop and a plain thread between them share another.
      {"i", kReactor, true, false, PipeResult::Ok, ExchangeStage::Done, "i@1"},
      {"j", kReactor, true, false, PipeResult::Ok, ExchangeStage::Done, "j@1"},
      {"k", kLoop, true, false, PipeResult::Ok, ExchangeStage::Done, "k@3"},
      {"l", kReactor, true, false, PipeResult::Ok, ExchangeStage::Done, "l@1"},
      {"m", kThread, true, false, PipeResult::Ok, ExchangeStage::Done, "m@3"},
      {"n", kReactor, true, false, PipeResult::Ok, ExchangeStage::Done, "n@1"},
      // The reactor's connection breaks, and the pool's is dropped with it
      // (likely from the same server): the next question on the reactor
      // hears its answer on a new one, whose number may be the old one's.
      {"drop", kReactor, true, false, PipeResult::PeerClosed, ExchangeStage::Receive, ""},
      {"o", kReactor, true, false, PipeResult::Ok, ExchangeStage::Done, "o@4"},
      {"p", kReactor, true, true, PipeResult::Ok, ExchangeStage::Done, "p@1"},
      {"q", kReactor, true, false, PipeResult::Ok, ExchangeStage::Done, "q@1"},
  };
  EventLoop reactor;
  ASSERT_TRUE(reactor.Start());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    if (step.restartServerFirst) {
      server->Stop();
      ASSERT_EQ(serve(), PipeResult::Ok);
    }
    std::promise<std::tuple<PipeResult, ExchangeStage, std::string>> ended;
    auto begin = [&] {
      ExchangeOptions options;
      options.keepConnection = step.keep;
      options.reactor = step.where == Where::kReactor ? &reactor : nullptr;
      loop.Begin(L"ExchangeLoopKept", step.request, options,
                 [&](PipeResult result, ExchangeStage stage, std::string answer) {
                   ended.set_value({result, stage, std::move(answer)});
                 });
    };
    switch (step.where) {
      case Where::kThread: std::thread(begin).join(); break;
      case Where::kLoop: loop.RunAt(std::chrono::steady_clock::now(), begin); break;
      case Where::kReactor: ASSERT_TRUE(reactor.Post(begin)); break;
    }
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [result, stage, answer] = future.get();
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(stage, step.stage);
    EXPECT_EQ(answer, step.answer);
  }
  reactor.Stop();
  loop.Stop();
  server->Stop();
}

}  // namespace
}  // namespace platform::pipe
