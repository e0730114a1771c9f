// Exchanges begun on a thread that runs a reactor: the answer is awaited and
// read on that reactor and the callback runs there, never on the exchange
// loop's thread, and every way an exchange can end still ends it once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread_reactor.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/pipe/pipe_serve_loop.h"
#include "platform/pipe/testing/hand_reactor.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HandReactor;

struct End {
  PipeResult result;
  ExchangeStage stage;
  std::string answer;
  std::thread::id thread;
};

// Every end of one exchange, from whichever thread.
class Ends {
 public:
  ExchangeDone Record() {
    return [this](PipeResult result, ExchangeStage stage, std::string answer) {
      std::lock_guard guard(m_lock);
      m_ends.push_back({result, stage, std::move(answer), std::this_thread::get_id()});
      m_changed.notify_all();
    };
  }
  std::size_t Count() {
    std::lock_guard guard(m_lock);
    return m_ends.size();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_ends.size() >= n; });
  }
  End First() {
    std::lock_guard guard(m_lock);
    return m_ends.at(0);
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<End> m_ends;
};

// A server that keeps every request; the test answers or closes it.
class HeldServer {
 public:
  explicit HeldServer(const wchar_t* name) {
    EXPECT_EQ(m_server.Start(name,
                             [this](PipeServeLoop::Request r) {
                               std::lock_guard guard(m_lock);
                               m_held.push_back(r.id);
                               m_changed.notify_all();
                               return true;
                             }),
              PipeResult::Ok);
  }
  ~HeldServer() { m_server.Stop(); }
  // The first request, once it arrived.
  PipeServeLoop::RequestId WaitForRequest() {
    std::unique_lock guard(m_lock);
    EXPECT_TRUE(m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return !m_held.empty(); }));
    return m_held.empty() ? PipeServeLoop::RequestId{} : m_held.front();
  }
  PipeServeLoop& loop() { return m_server; }

 private:
  PipeServeLoop m_server;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<PipeServeLoop::RequestId> m_held;
};

// How each exchange ends while the reactor awaits its answer, and on which
// thread: the reactor's for whatever the reactor sees, the stopping thread
// for a loop's Stop, the loop's for CancelAll.
TEST(PipeExchangeOnReactor, EachWayOfEndingEndsItOnceOnTheRightThread) {
  enum class How { Answer, ServerCloses, Deadline, ReactorStops, LoopStops, CancelAll };
  struct Case {
    How how;
    PipeResult result;
    ExchangeStage stage;
    bool onReactor;  // else on another thread
  };
  const Case cases[] = {
      {How::Answer, PipeResult::Ok, ExchangeStage::Done, true},
      {How::ServerCloses, PipeResult::PeerClosed, ExchangeStage::Receive, true},
      {How::Deadline, PipeResult::TimedOut, ExchangeStage::Receive, true},
      {How::ReactorStops, PipeResult::Cancelled, ExchangeStage::Receive, true},
      {How::LoopStops, PipeResult::Cancelled, ExchangeStage::Receive, false},
      {How::CancelAll, PipeResult::Cancelled, ExchangeStage::Receive, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::wstring name = L"ExchangeOnReactor" + std::to_wstring(n++);
    HeldServer server(name.c_str());
    HandReactor reactor;
    PipeExchangeLoop loop;
    ASSERT_TRUE(loop.Start());
    Ends ends;
    ExchangeOptions options;
    options.deadline = Clock::now() + (c.how == How::Deadline ? std::chrono::milliseconds(200) : std::chrono::minutes(5));
    options.reactor = &reactor;
    loop.Begin(name, "question", options, ends.Record());
    ASSERT_EQ(reactor.Watching(), 1u);  // sent here, awaited here
    const PipeServeLoop::RequestId request = server.WaitForRequest();
    switch (c.how) {
      case How::Answer:
        server.loop().Answer(request, "answer");
        break;
      case How::ServerCloses:
        server.loop().Close(request);
        break;
      case How::Deadline:
        break;
      case How::ReactorStops:
        reactor.StopAll();
        break;
      case How::LoopStops:
        loop.Stop();
        break;
      case How::CancelAll:
        loop.CancelAll();
        ASSERT_TRUE(ends.WaitFor(1));
        break;
    }
    if (c.onReactor) {
      ASSERT_TRUE(reactor.RunUntil([&] { return ends.Count() == 1; }));
    }
    const End end = ends.First();
    EXPECT_EQ(end.result, c.result);
    EXPECT_EQ(end.stage, c.stage);
    EXPECT_EQ(end.answer, c.result == PipeResult::Ok ? "answer" : "");
    EXPECT_EQ(end.thread == std::this_thread::get_id(), c.onReactor || c.how == How::LoopStops);
    // Ended elsewhere, the reactor still lets go of the descriptor once the
    // server hangs up, and ends nothing twice.
    server.loop().Stop();
    ASSERT_TRUE(reactor.RunUntil([&] { return reactor.Watching() == 0; }));
    loop.Stop();
    EXPECT_EQ(ends.Count(), 1u);
  }
}

// The reactor's exchanges leave in any order (an answer from the middle),
// and CancelAll ends exactly those begun before it, each once, while one
// begun after it is still answered on the reactor.
TEST(PipeExchangeOnReactor, CancelAllEndsOnlyTheEarlierOnesWhateverOrderOthersLeft) {
  const std::wstring name = L"ExchangeOnReactorOrder";
  PipeServeLoop server;
  // "b" and "d" are answered at once; "a" and "c" are held.
  ASSERT_EQ(server.Start(name,
                         [&server](PipeServeLoop::Request r) {
                           if (r.message == "b" || r.message == "d") server.Answer(r.id, r.message + "!");
                           return true;
                         }),
            PipeResult::Ok);
  HandReactor reactor;
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  std::map<std::string, Ends> ends;
  ExchangeOptions options;
  options.deadline = Clock::now() + std::chrono::minutes(5);
  options.reactor = &reactor;
  for (const char* question : {"a", "b", "c"}) loop.Begin(name, question, options, ends[question].Record());
  ASSERT_EQ(reactor.Watching(), 3u);
  ASSERT_TRUE(reactor.RunUntil([&] { return ends["b"].Count() == 1; }));
  loop.CancelAll();
  ASSERT_TRUE(ends["a"].WaitFor(1));
  ASSERT_TRUE(ends["c"].WaitFor(1));
  loop.Begin(name, "d", options, ends["d"].Record());
  ASSERT_TRUE(reactor.RunUntil([&] { return ends["d"].Count() == 1; }));

  const struct {
    const char* question;
    PipeResult result;
    const char* answer;
  } expected[] = {
      {"a", PipeResult::Cancelled, ""},
      {"b", PipeResult::Ok, "b!"},
      {"c", PipeResult::Cancelled, ""},
      {"d", PipeResult::Ok, "d!"},
  };
  for (const auto& e : expected) {
    const End end = ends[e.question].First();
    EXPECT_EQ(end.result, e.result) << e.question;
    EXPECT_EQ(end.answer, e.answer) << e.question;
  }
  server.Stop();
  ASSERT_TRUE(reactor.RunUntil([&] { return reactor.Watching() == 0; }));
  loop.Stop();
  for (const auto& e : expected) EXPECT_EQ(ends[e.question].Count(), 1u) << e.question;
}

// A callback that runs on the reactor may begin the next exchange there,
// naming it; one begun on a thread without a reactor stays with the loop.
TEST(PipeExchangeOnReactor, ACallbackBeginsTheNextOnTheReactorAndOtherThreadsUseTheLoop) {
  PipeServeLoop server;
  ASSERT_EQ(server.Start(L"ExchangeOnReactorChain",
                         [&server](PipeServeLoop::Request r) {
                           server.Answer(r.id, "re:" + r.message);
                           return true;
                         }),
            PipeResult::Ok);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  HandReactor reactor;
  ExchangeOptions onReactor;
  onReactor.reactor = &reactor;
  std::vector<std::pair<std::string, bool>> answers;  // the answer, and whether on the reactor's thread
  const std::thread::id self = std::this_thread::get_id();
  loop.Begin(L"ExchangeOnReactorChain", "first", onReactor, [&](PipeResult, ExchangeStage, std::string answer) {
    answers.emplace_back(answer, std::this_thread::get_id() == self);
    loop.Begin(L"ExchangeOnReactorChain", "second", onReactor, [&](PipeResult, ExchangeStage, std::string again) {
      answers.emplace_back(again, std::this_thread::get_id() == self);
    });
  });
  ASSERT_TRUE(reactor.RunUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[0], std::make_pair(std::string("re:first"), true));
  EXPECT_EQ(answers[1], std::make_pair(std::string("re:second"), true));

  Ends elsewhere;
  std::thread([&] { loop.Begin(L"ExchangeOnReactorChain", "third", {}, elsewhere.Record()); }).join();
  ASSERT_TRUE(elsewhere.WaitFor(1));
  EXPECT_EQ(elsewhere.First().answer, "re:third");
  EXPECT_NE(elsewhere.First().thread, self);
  EXPECT_EQ(reactor.Watching(), 0u);
  loop.Stop();
  server.Stop();
}

// An owner may stop the loop from an answer's callback on the reactor:
// Stop waits for other callbacks, not for the one it runs in, and ends
// what is still awaited.
TEST(PipeExchangeOnReactor, StopFromACallbackOnTheReactorEndsTheRest) {
  HeldServer server(L"ExchangeOnReactorStop");
  HandReactor reactor;
  ExchangeOptions onReactor;
  onReactor.reactor = &reactor;
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  Ends rest;
  bool stopped = false;
  loop.Begin(L"ExchangeOnReactorStop", "first", onReactor, [&](PipeResult, ExchangeStage, std::string) {
    loop.Stop();
    stopped = true;
  });
  const PipeServeLoop::RequestId first = server.WaitForRequest();
  loop.Begin(L"ExchangeOnReactorStop", "second", onReactor, rest.Record());
  ASSERT_EQ(reactor.Watching(), 2u);
  server.loop().Answer(first, "answer");
  ASSERT_TRUE(reactor.RunUntil([&] { return stopped; }));
  ASSERT_EQ(rest.Count(), 1u);
  EXPECT_EQ(rest.First().result, PipeResult::Cancelled);
  server.loop().Stop();
  ASSERT_TRUE(reactor.RunUntil([&] { return reactor.Watching() == 0; }));
  EXPECT_EQ(rest.Count(), 1u);
}

// Exchanges awaited by reactors on several threads: CancelAll and Stop end
// each of them once, whichever thread's reactor awaits it.
TEST(PipeExchangeOnReactor, CancelAllAndStopReachTheExchangesOfEveryReactorThread) {
  enum class How { CancelAll, LoopStops };
  constexpr std::size_t kThreads = 3;
  int n = 0;
  for (const How how : {How::CancelAll, How::LoopStops}) {
    SCOPED_TRACE(n);
    const std::wstring name = L"ExchangeOnReactors" + std::to_wstring(n++);
    HeldServer server(name.c_str());
    PipeExchangeLoop loop;
    ASSERT_TRUE(loop.Start());
    std::vector<Ends> ends(kThreads);
    std::promise<void> serverGone;
    const std::shared_future<void> serverGoneSeen = serverGone.get_future().share();
    std::latch begun(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        HandReactor reactor;
        ExchangeOptions options;
        options.deadline = Clock::now() + std::chrono::minutes(5);
        options.reactor = &reactor;
        loop.Begin(name, "question", options, ends[i].Record());
        EXPECT_EQ(reactor.Watching(), 1u);
        begun.count_down();
        // Ended by the other thread; the descriptor goes once the server hangs up.
        serverGoneSeen.wait();
        EXPECT_TRUE(reactor.RunUntil([&] { return reactor.Watching() == 0; }));
      });
    }
    // Begun: each has its place among the exchanges before the cancel.
    begun.wait();
    if (how == How::CancelAll) {
      loop.CancelAll();
    } else {
      loop.Stop();
    }
    for (Ends& each : ends) {
      // No ASSERT here: the reactors' threads must still be let go.
      if (!each.WaitFor(1)) {
        ADD_FAILURE() << "not ended";
        continue;
      }
      EXPECT_EQ(each.First().result, PipeResult::Cancelled);
      EXPECT_EQ(each.First().stage, ExchangeStage::Receive);
    }
    server.loop().Stop();
    serverGone.set_value();
    for (std::thread& thread : threads) thread.join();
    loop.Stop();
    for (Ends& each : ends) EXPECT_EQ(each.Count(), 1u);
  }
}

}  // namespace
}  // namespace platform::pipe
