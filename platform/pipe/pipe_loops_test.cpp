// The two epoll loops of the pipe library against each other and against a
// hand-driven peer: the serving loop hands over each request as soon as it
// is whole, whatever order the clients finish in, and answers in any order;
// the exchange loop carries many exchanges at once and ends each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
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
  loop.Answer(1, "to slow");
  loop.Answer(2, "to quick");
  std::string got;
  ASSERT_EQ(slow.Receive(got, 5000), PipeResult::Ok);
  EXPECT_EQ(got, "to slow");
  ASSERT_EQ(quick.Receive(got, 5000), PipeResult::Ok);
  EXPECT_EQ(got, "to quick");
  loop.Stop();
  EXPECT_FALSE(loop.IsServing());
}

TEST(PipeExchangeLoop, ManyExchangesAtOnceEachEndOnce) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, std::string>> held;
  PipeServeLoop server;
  ASSERT_EQ(server.Start(L"ExchangeLoopMany",
                         [&](PipeServeLoop::Request r) {
                           std::lock_guard guard(lock);
                           held.emplace_back(r.connection, r.message);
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
                           server.Answer(r.connection, std::to_string(r.message.size()) + ":" + r.message.substr(0, 8) +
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
        serving->Close(r.connection);
      } else {
        serving->Answer(r.connection, r.message + "@" + std::to_string(r.connection));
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
