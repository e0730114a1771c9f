// Requests written together on one connection (BeginTogether): each ends
// once, through its own callback, in the order sent, whichever road carries
// them (the asker's thread and the loop, the loop alone, the asker's
// reactor); a server that leaves mid-way ends the rest; a slow answer keeps
// its connection from other questions, which go on beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/pipe/pipe_exchange_loop.h"
#include "platform/pipe/pipe_serve_loop.h"
#include "platform/pipe/testing/hand_reactor.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;

struct End {
  std::string request;
  PipeResult result;
  ExchangeStage stage;
  std::string answer;
};

// Every end, in the order they came, from any thread.
class Ends {
 public:
  ExchangeDone Record(std::string request) {
    return [this, request](PipeResult result, ExchangeStage stage, std::string answer) {
      std::lock_guard guard(m_lock);
      m_ends.push_back({request, result, stage, std::move(answer)});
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
  std::vector<End> All() {
    std::lock_guard guard(m_lock);
    return m_ends;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<End> m_ends;
};

// A kept-connection server: "drop" closes its connection unanswered,
// "slow" is held until the test answers it, "mute" is never answered, any
// other is answered "<request>@<connection>".
class Server {
 public:
  explicit Server(const std::wstring& name) {
    m_loop.SetKeepConnections(true);
    m_handler = [this](PipeServeLoop::Request r) {
      if (r.message == "drop") {
        m_loop.Close(r.id);
      } else if (r.message == "slow") {
        std::lock_guard guard(m_lock);
        m_slow = r;
        m_changed.notify_all();
      } else if (r.message != "mute") {
        m_loop.Answer(r.id, r.message + "@" + std::to_string(r.connection));
      }
      return true;
    };
    EXPECT_EQ(m_loop.Start(name, m_handler), PipeResult::Ok);
  }
  ~Server() { m_loop.Stop(); }
  // Answers the held "slow" once it arrived.
  void AnswerSlow() {
    std::unique_lock guard(m_lock);
    ASSERT_TRUE(m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_slow.has_value(); }));
    m_loop.Answer(m_slow->id, "slow@" + std::to_string(m_slow->connection));
  }
  void Stop() { m_loop.Stop(); }
  // The server gone and a new one in its place (its connections counted on).
  void Restart(const std::wstring& name) {
    m_loop.Stop();
    {
      std::lock_guard guard(m_lock);
      m_slow.reset();
    }
    ASSERT_EQ(m_loop.Start(name, m_handler), PipeResult::Ok);
  }

 private:
  PipeServeLoop m_loop;
  std::function<bool(PipeServeLoop::Request)> m_handler;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::optional<PipeServeLoop::Request> m_slow;
};

enum class Road { AskersThread, Loop, Reactor };

// Begins on the road and waits (running the reactor where it is one) until
// `until` holds; `begin` is given the reactor of its thread, if any.
template <typename Begin, typename Until>
bool Carry(Road road, PipeExchangeLoop& loop, Begin begin, Until until) {
  switch (road) {
    case Road::AskersThread:
      std::thread([&begin] { begin(nullptr); }).join();
      break;
    case Road::Loop:
      loop.RunAt(Clock::now(), [begin] { begin(nullptr); });
      break;
    case Road::Reactor: {
      testing::HandReactor reactor;
      begin(&reactor);
      if (!reactor.RunUntil(until)) return false;
      // Whatever it still watches ends with it.
      reactor.StopAll();
      return true;
    }
  }
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (!until()) {
    if (Clock::now() >= giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(PipeExchangeTogether, EachRequestEndsOnceInOrderOnEveryRoad) {
  struct Case {
    std::vector<std::string> requests;
    std::vector<End> expected;
  };
  const Case cases[] = {
      // All on one connection (the same number), answered in order.
      {{"a", "b", "c"},
       {{"a", PipeResult::Ok, ExchangeStage::Done, "a@1"},
        {"b", PipeResult::Ok, ExchangeStage::Done, "b@1"},
        {"c", PipeResult::Ok, ExchangeStage::Done, "c@1"}}},
      // The server leaves at the second: it and the third end unanswered,
      // after the first's answer.
      {{"a", "drop", "c"},
       {{"a", PipeResult::Ok, ExchangeStage::Done, "a@1"},
        {"drop", PipeResult::PeerClosed, ExchangeStage::Receive, ""},
        {"c", PipeResult::PeerClosed, ExchangeStage::Receive, ""}}},
  };
  int n = 0;
  for (const Road road : {Road::AskersThread, Road::Loop, Road::Reactor}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(n);
      const std::wstring name = L"ExchangeTogether" + std::to_wstring(n++);
      Server server(name);
      PipeExchangeLoop loop;
      ASSERT_TRUE(loop.Start());
      Ends ends;
      auto begin = [&](ThreadReactor* reactor) {
        std::vector<ExchangeDone> done;
        for (const std::string& request : c.requests) done.push_back(ends.Record(request));
        ExchangeOptions options;
        options.deadline = Clock::now() + std::chrono::minutes(5);
        options.reactor = reactor;
        loop.BeginTogether(name, c.requests, options, std::move(done));
      };
      ASSERT_TRUE(Carry(road, loop, begin, [&] { return ends.Count() >= c.requests.size(); }));
      const std::vector<End> all = ends.All();
      ASSERT_EQ(all.size(), c.expected.size());
      for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].request, c.expected[i].request) << i;
        EXPECT_EQ(all[i].result, c.expected[i].result) << i;
        EXPECT_EQ(all[i].stage, c.expected[i].stage) << i;
        EXPECT_EQ(all[i].answer, c.expected[i].answer) << i;
      }
      loop.Stop();
      EXPECT_EQ(ends.Count(), c.requests.size());
    }
  }
}

// While the first of two requests written together waits for a slow answer,
// their connection serves no other question: one asked meanwhile takes a
// connection of its own and is answered first. Then both get their
// answers, in order, and the connection is kept for the next question.
TEST(PipeExchangeTogether, ASlowAnswerHoldsNoOtherQuestion) {
  Server server(L"ExchangeTogetherSlow");
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  Ends together;
  Ends beside;
  ExchangeOptions options;
  options.deadline = Clock::now() + std::chrono::minutes(5);
  options.keepConnection = true;
  loop.BeginTogether(L"ExchangeTogetherSlow", {"slow", "next"}, options,
                     {together.Record("slow"), together.Record("next")});
  loop.Begin(L"ExchangeTogetherSlow", "beside", options, beside.Record("beside"));
  ASSERT_TRUE(beside.WaitFor(1));
  EXPECT_EQ(beside.All()[0].answer, "beside@2");
  EXPECT_EQ(together.Count(), 0u);
  server.AnswerSlow();
  ASSERT_TRUE(together.WaitFor(2));
  EXPECT_EQ(together.All()[0].answer, "slow@1");
  EXPECT_EQ(together.All()[1].answer, "next@1");
  Ends after;
  loop.Begin(L"ExchangeTogetherSlow", "after", options, after.Record("after"));
  ASSERT_TRUE(after.WaitFor(1));
  EXPECT_TRUE(after.All()[0].answer == "after@1" || after.All()[0].answer == "after@2") << after.All()[0].answer;
  loop.Stop();
}

// Unanswered, requests written together end at their deadline, each once;
// so do they when the loop stops first.
TEST(PipeExchangeTogether, UnansweredOnesEndAtTheDeadlineOrAtStop) {
  for (const bool deadline : {true, false}) {
    SCOPED_TRACE(deadline);
    Server server(L"ExchangeTogetherMute");
    PipeExchangeLoop loop;
    ASSERT_TRUE(loop.Start());
    Ends ends;
    ExchangeOptions options;
    options.deadline = Clock::now() + (deadline ? std::chrono::milliseconds(200) : std::chrono::minutes(5));
    loop.BeginTogether(L"ExchangeTogetherMute", {"mute", "mute"}, options, {ends.Record("1"), ends.Record("2")});
    if (!deadline) loop.Stop();
    ASSERT_TRUE(ends.WaitFor(2));
    for (const End& end : ends.All()) {
      EXPECT_EQ(end.result, deadline ? PipeResult::TimedOut : PipeResult::Cancelled);
    }
    loop.Stop();
    EXPECT_EQ(ends.Count(), 2u);
  }
}

// On an event loop (the relay's), the questions of one round go together
// on a connection the loop keeps, whatever way each was begun, and each ends
// once, in the order asked, as its own exchange: a break mid-way ends the
// ones written with their answers lost (the askers' retries decide), and
// the next round goes on a new connection, also after the server restarted
// between two rounds.
TEST(PipeExchangeTogether, OnAnEventLoopARoundsQuestionsShareOneConnection) {
  const std::wstring name = L"ExchangeTogetherRounds";
  Server server(name);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  EventLoop reactor;
  ASSERT_TRUE(reactor.Start());
  struct Round {
    std::vector<std::vector<std::string>> asks;  // one Begin (or BeginTogether) each
    bool restartServerFirst;
    std::vector<End> expected;
  };
  const auto ok = [](const char* request, const char* answer) {
    return End{request, PipeResult::Ok, ExchangeStage::Done, answer};
  };
  const auto lost = [](const char* request) {
    return End{request, PipeResult::PeerClosed, ExchangeStage::Receive, ""};
  };
  const Round rounds[] = {
      {{{"a"}, {"b", "c"}, {"d"}}, false, {ok("a", "a@1"), ok("b", "b@1"), ok("c", "c@1"), ok("d", "d@1")}},
      {{{"e"}}, false, {ok("e", "e@1")}},
      {{{"f"}, {"drop"}, {"g", "h"}}, false, {ok("f", "f@1"), lost("drop"), lost("g"), lost("h")}},
      {{{"i"}, {"j"}}, false, {ok("i", "i@2"), ok("j", "j@2")}},
      {{{"k"}}, true, {ok("k", "k@3")}},
      {{{"l"}}, false, {ok("l", "l@3")}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.expected.front().request);
    if (round.restartServerFirst) server.Restart(name);
    Ends ends;
    ASSERT_TRUE(reactor.Post([&] {
      for (const std::vector<std::string>& ask : round.asks) {
        ExchangeOptions options;
        options.keepConnection = true;
        options.deadline = Clock::now() + std::chrono::minutes(5);
        options.reactor = &reactor;
        std::vector<ExchangeDone> done;
        for (const std::string& request : ask) done.push_back(ends.Record(request));
        if (ask.size() == 1) {
          // Bytes the asker keeps, shared rather than copied: carried again
          // whole when a connection found broken took none of them.
          loop.Begin(name, std::make_shared<const std::string>(ask.front()), options, std::move(done.front()));
        } else {
          loop.BeginTogether(name, ask, options, std::move(done));
        }
      }
    }));
    ASSERT_TRUE(ends.WaitFor(round.expected.size()));
    const std::vector<End> all = ends.All();
    ASSERT_EQ(all.size(), round.expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].request, round.expected[i].request) << i;
      EXPECT_EQ(all[i].result, round.expected[i].result) << i;
      EXPECT_EQ(all[i].stage, round.expected[i].stage) << i;
      EXPECT_EQ(all[i].answer, round.expected[i].answer) << i;
    }
  }
  reactor.Stop();
  loop.Stop();
}

// On an event loop's kept connection, each question keeps its own deadline:
// one past it ends alone, and its late answer goes to no other question;
// a later round's question is not held behind a slow answer (answered
// first, out of the order of the ids); Stop ends what still waits, once.
// The round that asks outlasts the slow question's deadline (as a loop held
// up on a loaded machine does): what it asked went out at its end all the
// same, so the question ends waiting for its answer, not unsent.
TEST(PipeExchangeTogether, OnAnEventLoopEachQuestionKeepsItsDeadlineAndStopEndsTheRest) {
  const std::wstring name = L"ExchangeTogetherDeadlines";
  Server server(name);
  PipeExchangeLoop loop;
  ASSERT_TRUE(loop.Start());
  EventLoop reactor;
  ASSERT_TRUE(reactor.Start());
  Ends slow;
  Ends next;
  Ends beside;
  const auto begin = [&](const char* request, Clock::time_point deadline, ExchangeDone done) {
    ExchangeOptions options;
    options.keepConnection = true;
    options.deadline = deadline;
    options.reactor = &reactor;
    loop.Begin(name, request, options, std::move(done));
  };
  const auto later = [] { return Clock::now() + std::chrono::minutes(5); };
  ASSERT_TRUE(reactor.Post([&] {
    const Clock::time_point slowDeadline = Clock::now() + std::chrono::milliseconds(50);
    begin("slow", slowDeadline, slow.Record("slow"));
    begin("next", later(), next.Record("next"));
    // The round goes on past the deadline.
    while (Clock::now() <= slowDeadline) std::this_thread::sleep_until(slowDeadline + std::chrono::milliseconds(1));
  }));
  ASSERT_TRUE(slow.WaitFor(1));
  EXPECT_EQ(slow.All()[0].result, PipeResult::TimedOut);
  EXPECT_EQ(slow.All()[0].stage, ExchangeStage::Receive);
  EXPECT_EQ(next.Count(), 0u);
  ASSERT_TRUE(reactor.Post([&] { begin("beside", later(), beside.Record("beside")); }));
  ASSERT_TRUE(beside.WaitFor(1));
  EXPECT_EQ(beside.All()[0].answer, "beside@2");
  EXPECT_EQ(next.Count(), 0u);
  server.AnswerSlow();
  ASSERT_TRUE(next.WaitFor(1));
  EXPECT_EQ(next.All()[0].result, PipeResult::Ok);
  EXPECT_EQ(next.All()[0].answer, "next@1");

  Ends muted;
  ASSERT_TRUE(reactor.Post([&] { begin("mute", later(), muted.Record("mute")); }));
  // Written and waiting once the round that asked is over.
  std::promise<void> asked;
  ASSERT_TRUE(reactor.Post([&] { asked.set_value(); }));
  asked.get_future().get();
  loop.Stop();
  ASSERT_TRUE(muted.WaitFor(1));
  EXPECT_EQ(muted.All()[0].result, PipeResult::Cancelled);
  reactor.Stop();
  EXPECT_EQ(muted.Count(), 1u);
  EXPECT_EQ(slow.Count(), 1u);
}

// On an event loop's kept connection, the deadline of a question already
// answered may still pass on the connection's watch: it ends no question
// asked after it and does not hang the connection up, idle or not.
TEST(PipeExchangeTogether, OnAnEventLoopAnAnsweredQuestionsDeadlineEndsNothing) {
  // The first question's deadline must be near enough to outlast in a test
  // and far enough for its answer to come first: a machine too busy for
  // that tries again, with a fresh server and twice the time.
  const auto run = [](int attempt, std::chrono::milliseconds wait) {
    const std::wstring name = L"ExchangeTogetherOldDeadlines" + std::to_wstring(attempt);
    Server server(name);
    PipeExchangeLoop loop;
    EXPECT_TRUE(loop.Start());
    EventLoop reactor;
    EXPECT_TRUE(reactor.Start());
    const auto ask = [&](const char* request, Clock::time_point deadline, Ends& ends) {
      ASSERT_TRUE(reactor.Post([&, request, deadline] {
        ExchangeOptions options;
        options.keepConnection = true;
        options.deadline = deadline;
        loop.Begin(name, request, options, ends.Record(request));
      }));
    };
    // Until `deadline` has passed and the reactor has had rounds to see it.
    const auto outlast = [&](Clock::time_point deadline) {
      std::this_thread::sleep_until(deadline + std::chrono::milliseconds(20));
      for (int round = 0; round < 2; ++round) {
        std::promise<void> seen;
        ASSERT_TRUE(reactor.Post([&] { seen.set_value(); }));
        seen.get_future().get();
      }
    };
    const auto later = [] { return Clock::now() + std::chrono::minutes(5); };
    const auto expectAnswer = [](Ends& ends, const char* answer) {
      ASSERT_TRUE(ends.WaitFor(1));
      EXPECT_EQ(ends.All()[0].result, PipeResult::Ok);
      EXPECT_EQ(ends.All()[0].answer, answer);
    };
    bool inTime = true;
    for (const bool waiting : {false, true}) {
      SCOPED_TRACE(waiting);
      Ends first;
      const Clock::time_point soon = Clock::now() + wait;
      ask("first", soon, first);
      EXPECT_TRUE(first.WaitFor(1));
      if (first.All()[0].result == PipeResult::TimedOut) {
        inTime = false;
        break;
      }
      expectAnswer(first, "first@1");
      Ends slow;
      if (waiting) ask("slow", later(), slow);
      outlast(soon);
      if (waiting) {
        EXPECT_EQ(slow.Count(), 0u);
        server.AnswerSlow();
        expectAnswer(slow, "slow@1");
      }
      Ends after;
      ask("after", later(), after);
      expectAnswer(after, "after@1");
    }
    reactor.Stop();
    loop.Stop();
    return inTime;
  };
  auto wait = std::chrono::milliseconds(50);
  for (int attempt = 1; !run(attempt, wait); ++attempt) {
    ASSERT_LT(wait, std::chrono::seconds(30)) << "no answer came within its deadline";
    wait *= 2;
  }
}

}  // namespace
}  // namespace platform::pipe
