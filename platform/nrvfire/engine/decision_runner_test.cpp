#include "platform/nrvfire/engine/decision_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/event_loop.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "tests/testkit/wait_until.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::EngineHarness;
using testing::V4;
using Verdict = FlowVerdict::Kind;
using Completion = StubAnswer::Completion;

StubAnswer Act(std::optional<FW_ACTION> action, bool needData = true) {
  StubAnswer answer;
  answer.action = action;
  answer.needData = needData;
  return answer;
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return lines.size();
}

// What the engine does at the connect callbacks for each answer that the
// stream inspector gives for a record state or filter verdict.
TEST(VerdictTable, ConnectActionsBecomeWhatHappensToTheConnection) {
  struct Row {
    const char* verdict;
    StubAnswer answer;
    Verdict expected;
    bool chunksInspected;
    bool chunkReachesRemote;
  };
  const Row rows[] = {
      {"record terminated", Act(FW_ACTION_BLOCK_AND_RESET_CONNECTION, false), Verdict::kReset, false, false},
      {"record whitelisted", Act(FW_ACTION_ALLOW, false), Verdict::kConnect, false, true},
      {"error or block-and-reset", Act(FW_ACTION_BLOCK_AND_RESET_CONNECTION), Verdict::kReset, false, false},
      {"absorb", Act(FW_ACTION_ABSORB), Verdict::kAbsorb, false, false},
      {"redirect (no action set)", Act(std::nullopt), Verdict::kConnect, true, true},
      {"any other code", Act(FW_ACTION_ALLOW), Verdict::kConnect, true, true},
  };
  for (const Row& row : rows) {
    for (const bool outbound : {true, false}) {
      SCOPED_TRACE(std::string(row.verdict) + (outbound ? " outbound" : " inbound"));
      EngineHarness h;
      h.Start();
      h.stub.SetAnswer(outbound ? StubCallback::kConnectOutbound : StubCallback::kConnectInbound, row.answer);
      SimConnect plan;
      plan.direction = outbound ? FW_DIRECTION_OUTBOUND : FW_DIRECTION_INBOUND;
      plan.processId = 1234;
      plan.remoteAddress = V4(93, 184, 216, 34);
      const std::size_t c = h.sim.Connect(plan);
      EXPECT_EQ(h.sim.Record(c).decision.kind, row.expected);
      EXPECT_EQ(h.sim.Record(c).reset, row.expected == Verdict::kReset);
      EXPECT_EQ(h.sim.Record(c).decision.inspectData, row.chunksInspected);
      EXPECT_EQ(h.stub.Calls(StubCallback::kRedirect), outbound ? 1 : 0);

      h.sim.Send(c, "GET / HTTP/1.1\r\n\r\n");
      EXPECT_EQ(h.stub.Calls(StubCallback::kOutbound), row.chunksInspected ? 1 : 0);
      EXPECT_EQ(h.sim.Record(c).toRemote, row.chunkReachesRemote ? "GET / HTTP/1.1\r\n\r\n" : "");
      h.sim.Close(c);
      EXPECT_EQ(h.stub.Closed(), 1);
      EXPECT_EQ(h.engine.OpenFlowCount(), 0u);
    }
  }
}

// What the engine does with a chunk for each answer of the data callbacks,
// in both directions.
TEST(VerdictTable, InspectActionsBecomeWhatHappensToTheChunk) {
  const std::string chunk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string replacement = "HTTP/1.1 302 Found\r\nLocation: http://denied.example/\r\n\r\n";
  struct Row {
    const char* verdict;
    StubAnswer answer;
    bool chunkPasses;
    bool injected;
    bool reset;
  };
  auto inject = [&](bool stale) {
    StubAnswer answer = Act(FW_ACTION_ABSORB);
    answer.injectInbound = replacement;
    answer.injectStale = stale;
    answer.onInjectFailure = FW_ACTION_BLOCK_AND_RESET_CONNECTION;
    return answer;
  };
  StubAnswer noCopy = Act(std::nullopt);
  noCopy.completion = Completion::kNone;
  const Row rows[] = {
      {"record terminated, completed", Act(FW_ACTION_BLOCK_AND_RESET_CONNECTION), false, false, true},
      {"record whitelisted, completed", Act(FW_ACTION_ALLOW), true, false, false},
      {"error or block-and-reset", Act(FW_ACTION_BLOCK_AND_RESET_CONNECTION), false, false, true},
      {"absorb", Act(FW_ACTION_ABSORB), false, false, false},
      {"redirect: injection worked, absorb", inject(false), false, true, false},
      {"redirect: injection failed, reset", inject(true), false, false, true},
      {"any other code", Act(FW_ACTION_ALLOW), true, false, false},
      {"no chunk copy: no action, not completed", noCopy, true, false, false},
  };
  for (const Row& row : rows) {
    for (const bool fromProgram : {true, false}) {
      SCOPED_TRACE(std::string(row.verdict) + (fromProgram ? " outbound" : " inbound"));
      EngineHarness h;
      h.Start();
      h.stub.SetAnswer(StubCallback::kConnectOutbound, Act(FW_ACTION_ALLOW));
      h.stub.SetAnswer(fromProgram ? StubCallback::kOutbound : StubCallback::kInbound, row.answer);
      const std::size_t c = h.Browse();
      ASSERT_EQ(h.sim.Record(c).decision.kind, Verdict::kConnect);
      if (fromProgram) {
        h.sim.Send(c, chunk);
      } else {
        h.sim.Receive(c, chunk);
      }
      ASSERT_EQ(h.stub.Chunks(), std::vector<std::string>{chunk});
      const SimRecord record = h.sim.Record(c);
      const std::string& passed = fromProgram ? record.toRemote : record.toProgram;
      std::string expectedToProgram = row.injected ? replacement : "";
      if (row.chunkPasses && !fromProgram) expectedToProgram += chunk;
      EXPECT_EQ(passed.find(chunk) != std::string::npos, row.chunkPasses);
      EXPECT_EQ(record.toProgram, expectedToProgram);
      EXPECT_EQ(record.reset, row.reset);
      // A reset connection carries nothing more; the others go on (checked
      // the other way, where the stub allows).
      if (fromProgram) {
        h.sim.Receive(c, "more");
        EXPECT_EQ(h.sim.Record(c).toProgram.find("more") != std::string::npos, !row.reset);
      } else {
        h.sim.Send(c, "more");
        EXPECT_EQ(h.sim.Record(c).toRemote.find("more") != std::string::npos, !row.reset);
      }
    }
  }
}

SimConnect OnLoop() {
  SimConnect plan;
  plan.processId = 1234;
  plan.remoteAddress = V4(93, 184, 216, 34);
  plan.onLoop = true;
  return plan;
}

// A plug-in that decides without waiting is asked on the flow's own thread;
// a connect callback left pending answers the source later, as an event.
// A port for flows that only open and close.
class SilentPort final : public IFlowPort {
 public:
  void Deliver(FW_DIRECTION, std::string) override {}
  void ShutdownWrite(FW_DIRECTION) override {}
  void Reset() override {}
  void Release(FW_DIRECTION) override {}
  void Post(std::function<void()> task) override { task(); }
  void SetTimer(Clock::time_point) override {}
  void AnswerConnect(const FlowVerdict&) override {}
  // The caller's thread may wait.
  bool RunWaiting(FlowId, std::function<void()> task) override {
    task();
    return true;
  }
  bool PassNext(FW_DIRECTION, std::uint64_t) override { return false; }
};

// Flow numbers are unique within an engine while threads open flows at
// once, each also opening flows of a second engine in turn.
TEST(DecisionRunner, FlowNumbersStayUniqueAcrossThreadsAndEngines) {
  EngineHarness first;
  EngineHarness second;
  constexpr int kThreads = 4;
  constexpr int kFlows = 200;
  std::vector<std::vector<FlowId>> ids[2] = {std::vector<std::vector<FlowId>>(kThreads),
                                             std::vector<std::vector<FlowId>>(kThreads)};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SilentPort port;
      EngineHarness* engines[2] = {&first, &second};
      for (int i = 0; i < kFlows; ++i) {
        // Runs of each engine; odd threads begin with the second one.
        const int which = (i % 3 == 2) != (t % 2 == 1) ? 1 : 0;
        FlowInfo info;
        info.direction = FW_DIRECTION_OUTBOUND;
        info.remoteAddress = V4(10, 0, 0, 1);
        info.remotePort = 80;
        info.localPort = static_cast<std::uint16_t>(40000 + t * kFlows + i);
        FlowVerdict verdict;
        const FlowId id = engines[which]->engine.flows().OpenFlow(info, &port, &verdict);
        ids[which][t].push_back(id);
        engines[which]->engine.flows().CloseFlow(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int which = 0; which < 2; ++which) {
    std::vector<FlowId> all;
    for (const auto& own : ids[which]) all.insert(all.end(), own.begin(), own.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), FlowId{0}), 0) << "engine " << which;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "engine " << which;
  }
}

TEST(DecisionRunner, AConnectDecidedWithoutWaitingAnswersOnTheFlowsThread) {
  struct Row {
    const char* name;
    bool quick;
    bool pending;
    FW_ACTION action;
    Verdict expected;
  };
  const Row rows[] = {
      {"quick, at once", true, false, FW_ACTION_ALLOW, Verdict::kConnect},
      {"quick, pending, allowed", true, true, FW_ACTION_ALLOW, Verdict::kConnect},
      {"quick, pending, reset", true, true, FW_ACTION_BLOCK_AND_RESET_CONNECTION, Verdict::kReset},
      {"may wait: declined, then decided where it may wait", false, false, FW_ACTION_ALLOW, Verdict::kConnect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h;
    h.Start();
    h.stub.SetConnectWithoutWaiting(row.quick);
    StubAnswer connect = Act(row.action);
    connect.connectPending = row.pending;
    h.stub.SetAnswer(StubCallback::kConnectOutbound, connect);
    std::thread::id loop;
    h.sim.RunOnLoop([&] { loop = std::this_thread::get_id(); });
    std::thread::id asked;
    h.stub.SetHook([&](StubCallback callback, IRequest*) {
      if (callback == StubCallback::kConnectOutbound) asked = std::this_thread::get_id();
    });
    const std::size_t c = h.sim.Connect(OnLoop());
    EXPECT_EQ(asked == loop, row.quick);
    if (row.pending) {
      EXPECT_EQ(h.sim.Record(c).decision.kind, Verdict::kPending);
      EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_SUCCESS});
      ASSERT_TRUE(testkit::WaitUntil([&] { return h.sim.Record(c).decision.kind != Verdict::kPending; }));
    }
    EXPECT_EQ(h.sim.Record(c).decision.kind, row.expected);
    EXPECT_EQ(h.sim.Record(c).reset, row.expected == Verdict::kReset);
    EXPECT_EQ(h.Journal("flow-open").size(), 1u);
    if (row.expected == Verdict::kConnect) {
      h.sim.Send(c, "GET / HTTP/1.1\r\n\r\n");
      EXPECT_EQ(h.sim.Record(c).toRemote, "GET / HTTP/1.1\r\n\r\n");
    }
    h.sim.Close(c);
    EXPECT_EQ(h.stub.Closed(), 1);
    EXPECT_EQ(h.engine.OpenFlowCount(), 0u);
  }
}

// A port that keeps a decision sent off its loop until the test runs it, or
// refuses it (no thread to be had), and keeps the connect's answer.
class HandPort final : public IFlowPort {
 public:
  explicit HandPort(bool threadToBeHad) : m_threadToBeHad(threadToBeHad) {}
  void Deliver(FW_DIRECTION, std::string) override {}
  void ShutdownWrite(FW_DIRECTION) override {}
  void Reset() override {}
  void Release(FW_DIRECTION) override {}
  void Post(std::function<void()> task) override { task(); }
  void SetTimer(Clock::time_point) override {}
  void AnswerConnect(const FlowVerdict& verdict) override { answer = verdict; }
  bool RunWaiting(FlowId, std::function<void()> task) override {
    if (!m_threadToBeHad) return false;
    waiting = std::move(task);
    return true;
  }
  bool PassNext(FW_DIRECTION, std::uint64_t) override { return false; }

  std::function<void()> waiting;
  std::optional<FlowVerdict> answer;

 private:
  const bool m_threadToBeHad;
};

// One form opens every flow: a decision that needs no wait is made in the
// call, with the loop the source named handed to the plug-in; one that may
// wait goes where the source runs it, answers from there and is told it may
// wait; one that no thread can take is reset, and the engine keeps nothing
// of it (no callback, no journal, no flow).
TEST(DecisionRunner, AConnectIsDecidedInTheCallOrWhereTheSourceLetsItWait) {
  struct Row {
    const char* name;
    bool quick;
    bool threadToBeHad;
    Verdict expected;
    bool asked;   // the plug-in's connect callback ran
    bool onLoop;  // ... in the call, with the source's loop
  };
  const Row rows[] = {
      {"needs no wait", true, true, Verdict::kConnect, true, true},
      {"may wait", false, true, Verdict::kConnect, true, false},
      {"may wait, no thread to be had", false, false, Verdict::kReset, false, false},
  };
  // Named by the source only; never run.
  platform::EventLoop loop;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h;
    h.Start();
    h.stub.SetConnectWithoutWaiting(row.quick);
    h.stub.SetAnswer(StubCallback::kConnectOutbound, Act(FW_ACTION_ALLOW));
    struct Seen {
      platform::ThreadReactor* reactor;
      bool mayWait;
    };
    std::vector<Seen> seen;
    h.stub.SetHook([&](StubCallback callback, IRequest* request) {
      if (callback == StubCallback::kConnectOutbound) seen.push_back({request->NetworkReactor(), request->CallerMayWait()});
    });
    FlowInfo info;
    info.remoteAddress = V4(93, 184, 216, 34);
    info.remotePort = 80;
    info.localPort = 40000;
    info.processId = 1234;
    info.reactor = &loop;
    HandPort port(row.threadToBeHad);
    FlowVerdict verdict;
    const FlowId id = h.engine.flows().OpenFlow(info, &port, &verdict);
    ASSERT_NE(id, 0u);
    if (port.waiting) {
      EXPECT_EQ(verdict.kind, Verdict::kPending);
      EXPECT_TRUE(seen.empty());
      port.waiting();
      ASSERT_TRUE(port.answer.has_value());
      verdict = *port.answer;
    }
    EXPECT_EQ(verdict.kind, row.expected);
    ASSERT_EQ(seen.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      EXPECT_EQ(seen[0].reactor, row.onLoop ? &loop : nullptr);
      EXPECT_EQ(seen[0].mayWait, !row.onLoop);
    }
    EXPECT_EQ(h.Journal("flow-open").size(), row.asked ? 1u : 0u);
    EXPECT_EQ(h.engine.OpenFlowCount(), row.asked ? 1u : 0u);
    h.engine.flows().CloseFlow(id);
    EXPECT_EQ(h.engine.OpenFlowCount(), 0u);
  }
}

// A rule that asks for the program's signer: a signature is never checked
// on the flow's thread, so the first connection of an image not checked
// yet is decided where waiting is allowed, the next one on the loop.
TEST(DecisionRunner, ASignerNotLearntYetIsNotCheckedOnTheFlowsThread) {
  EngineHarness h;
  h.processes->SetSignersLearnt(true);
  h.Start([](IRuleBuilder* rules, IPolicyBuilder* policy) {
    ASSERT_EQ(rules->Reset(), 0);
    ASSERT_EQ(rules->CreateRule(testing::RuleId(1)), 0);
    ASSERT_EQ(rules->SetAction(FW_ACTION_CALL_PLUGIN, testing::kPlugin, 30), 0);
    ASSERT_EQ(rules->AddSignerCondition(L"*Norvane*", 9, 1, 0), 0);
    ASSERT_EQ(rules->AddProtocolCondition(FW_PROTOCOL_TCP, 0), 0);
    ASSERT_EQ(policy->AddRule(rules), 0);
  });
  h.stub.SetConnectWithoutWaiting(true);
  h.stub.SetAnswer(StubCallback::kConnectOutbound, Act(FW_ACTION_ALLOW));
  std::thread::id loop;
  h.sim.RunOnLoop([&] { loop = std::this_thread::get_id(); });
  std::vector<bool> onLoop;
  h.stub.SetHook([&](StubCallback callback, IRequest*) {
    if (callback == StubCallback::kConnectOutbound) onLoop.push_back(std::this_thread::get_id() == loop);
  });
  for (int i = 0; i < 2; ++i) {
    const std::size_t c = h.sim.Connect(OnLoop());
    EXPECT_EQ(h.sim.Record(c).decision.kind, Verdict::kConnect);
    h.sim.Close(c);
  }
  EXPECT_EQ(onLoop, (std::vector<bool>{false, true}));
  EXPECT_EQ(h.Journal("flow-open").size(), 2u);
}

// A source that read the process's facts with the owner hands them over,
// and the plug-in sees those (program and user) without the engine reading
// the process again; without them the engine asks its directory.
// The plug-in's process: the facts the source read, else the engine's own
// read; where neither has them (the process ended or changed before it was
// read, or was never found) the user whose socket the connection is, so that
// a member's connection is never decided as nobody's.
TEST(DecisionRunner, ThePlugInSeesTheProcessFactsTheSourceRead) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::uint32_t> socketUid;
    std::optional<ProcessFacts> given;
    bool shown;
    std::wstring image;
    std::wstring sid;
    std::uint64_t shownPid;
  };
  const Case cases[] = {
      {"read by the source", 1234, 60000u, ProcessFacts{1234, L"/usr/bin/wrk", 60000u}, true, L"/usr/bin/wrk",
       L"S-1-22-1-60000", 1234},
      {"user unreadable", 1234, std::nullopt, ProcessFacts{1234, L"/usr/bin/wrk", std::nullopt}, true, L"/usr/bin/wrk",
       L"", 1234},
      {"user unreadable, the socket's owner known", 1234, 60000u, ProcessFacts{1234, L"/usr/bin/wrk", std::nullopt},
       true, L"/usr/bin/wrk", L"S-1-22-1-60000", 1234},
      // A socket the member made, held at the lookup by a program that acts
      // as root, stays the member's.
      {"held by a set-user-id program", 1234, 60000u, ProcessFacts{1234, L"/usr/bin/newgrp", 0u}, true,
       L"/usr/bin/newgrp", L"S-1-22-1-60000", 1234},
      {"not read", 1234, std::nullopt, std::nullopt, true, L"/usr/bin/firefox", L"S-1-22-1-1000", 1234},
      // Facts of another pid than the connection's are not taken.
      {"another pid", 1234, std::nullopt, ProcessFacts{999, L"/usr/bin/wrk", 60000u}, true, L"/usr/bin/firefox",
       L"S-1-22-1-1000", 1234},
      {"ended before it was read", 4321, 60000u, std::nullopt, true, L"", L"S-1-22-1-60000", 4321},
      {"no process found", 0, 60000u, std::nullopt, true, L"", L"S-1-22-1-60000", 0},
      {"nothing known", 0, std::nullopt, std::nullopt, false, L"", L"", 0},
  };
  for (const Case& c : cases) {
    for (const bool onLoop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (onLoop ? " on the loop" : ""));
      EngineHarness h;
      h.Start();
      h.stub.SetConnectWithoutWaiting(true);
      h.stub.SetAnswer(StubCallback::kConnectOutbound, Act(FW_ACTION_ALLOW));
      struct Seen {
        bool shown = false;
        std::wstring image;
        std::wstring sid;
        std::uint64_t pid = 0;
      };
      std::vector<Seen> seen;
      h.stub.SetHook([&](StubCallback callback, IRequest* request) {
        if (callback != StubCallback::kConnectOutbound) return;
        const IProcess* process = request->GetProcess();
        seen.push_back(process != nullptr
                           ? Seen{true, process->GetImagePath(), process->GetUserSid(), process->GetProcessId()}
                           : Seen{});
      });
      SimConnect plan = onLoop ? OnLoop() : SimConnect{};
      plan.processId = c.pid;
      plan.userId = c.socketUid;
      plan.remoteAddress = V4(93, 184, 216, 34);
      plan.process = c.given;
      const std::size_t connection = h.sim.Connect(plan);
      EXPECT_EQ(h.sim.Record(connection).decision.kind, Verdict::kConnect);
      h.sim.Close(connection);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].shown, c.shown);
      EXPECT_EQ(seen[0].image, c.image);
      EXPECT_EQ(seen[0].sid, c.sid);
      EXPECT_EQ(seen[0].pid, c.shownPid);
    }
  }
}

// The connection closes while its connect decision is pending: the plug-in
// hears of the close, its late completion is refused, and the source gets
// no answer.
TEST(DecisionRunner, AConnectClosedBeforeItsAnswerRefusesTheLateCompletion) {
  EngineHarness h;
  h.Start();
  h.stub.SetConnectWithoutWaiting(true);
  StubAnswer connect = Act(FW_ACTION_ALLOW);
  connect.connectPending = true;
  h.stub.SetAnswer(StubCallback::kConnectOutbound, connect);
  const std::size_t c = h.sim.Connect(OnLoop());
  ASSERT_EQ(h.sim.Record(c).decision.kind, Verdict::kPending);
  h.sim.Close(c);
  EXPECT_EQ(h.stub.Closed(), 1);
  EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_NOT_FOUND});
  h.sim.RunOnLoop([] {});
  EXPECT_EQ(h.sim.Record(c).decision.kind, Verdict::kPending);
  EXPECT_EQ(h.engine.OpenFlowCount(), 0u);
}

// Where the connect callbacks may wait, a pending connect is waited for
// (up to the decision bound).
TEST(DecisionRunner, APendingConnectIsWaitedForWhereWaitingIsAllowed) {
  for (const bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed" : "never completed");
    EngineHarness h(completed ? std::chrono::seconds(30) : std::chrono::milliseconds(50));
    h.Start();
    StubAnswer connect = Act(FW_ACTION_ALLOW);
    connect.connectPending = true;
    h.stub.SetAnswer(StubCallback::kConnectOutbound, connect);
    auto opening = std::async(std::launch::async, [&] { return h.Browse(); });
    ASSERT_TRUE(h.stub.WaitHeld(1, std::chrono::seconds(10)));
    if (completed) {
      EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_SUCCESS});
    }
    const std::size_t c = opening.get();
    EXPECT_EQ(h.sim.Record(c).decision.kind, completed ? Verdict::kConnect : Verdict::kReset);
    if (!completed) {
      EXPECT_EQ(h.Journal("timeout conn=1 connect").size(), 1u);
      EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_NOT_FOUND});
    }
  }
}

TEST(DecisionRunner, PendingDecisionNotCompletedWithinTheBoundResetsTheConnection) {
  EngineHarness h(std::chrono::milliseconds(50));
  h.Start();
  StubAnswer hold = Act(FW_ACTION_ALLOW);
  hold.completion = Completion::kHold;
  h.stub.SetAnswer(StubCallback::kOutbound, hold);
  const std::size_t c = h.Browse();
  h.sim.Send(c, "GET / HTTP/1.1\r\n\r\n");
  const SimRecord record = h.sim.Record(c);
  EXPECT_TRUE(record.reset);
  EXPECT_EQ(record.toRemote, "");
  EXPECT_EQ(h.Journal("timeout conn=1 dir=out").size(), 1u);
  // The plug-in's late completion is refused.
  EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_NOT_FOUND});
  EXPECT_EQ(h.Journal("completed dir=out status=" + std::to_string(FWSTATUS_NOT_FOUND)).size(), 1u);
}

TEST(DecisionRunner, DecisionCompletedFromAnotherThreadIsApplied) {
  EngineHarness h;
  h.Start();
  StubAnswer hold = Act(FW_ACTION_ABSORB);
  hold.completion = Completion::kHold;
  h.stub.SetAnswer(StubCallback::kInbound, hold);
  const std::size_t c = h.Browse();
  auto receiving = std::async(std::launch::async, [&] { h.sim.Receive(c, "answer"); });
  ASSERT_TRUE(h.stub.WaitHeld(1, std::chrono::seconds(10)));
  EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_SUCCESS});
  receiving.get();
  EXPECT_FALSE(h.sim.Record(c).reset);
  EXPECT_EQ(h.sim.Record(c).toProgram, "");
  EXPECT_EQ(h.Journal("apply conn=1 dir=in absorb").size(), 1u);
}

TEST(DecisionRunner, UnregisteringThePlugInEndsItsPendingWaitAndLaterChunksPass) {
  EngineHarness h;
  h.Start();
  StubAnswer hold = Act(FW_ACTION_ALLOW);
  hold.completion = Completion::kHold;
  h.stub.SetAnswer(StubCallback::kOutbound, hold);
  const std::size_t c = h.Browse();
  auto sending = std::async(std::launch::async, [&] { h.sim.Send(c, "first"); });
  ASSERT_TRUE(h.stub.WaitHeld(1, std::chrono::seconds(10)));
  EXPECT_EQ(h.control->UnregisterById(testing::kPlugin), 0);
  sending.get();
  EXPECT_TRUE(h.sim.Record(c).reset);
  EXPECT_EQ(h.stub.Unregistered(), 1);

  const std::size_t d = h.Browse();
  h.sim.Send(d, "second");
  EXPECT_EQ(h.sim.Record(d).toRemote, "second");
  EXPECT_EQ(h.stub.Calls(StubCallback::kOutbound), 1);
}

TEST(DecisionRunner, RedirectSendsTheConnectionElsewhereAndAsksNothingMore) {
  EngineHarness h;
  h.Start();
  StubAnswer redirect;
  redirect.redirectAddress = V4(127, 0, 0, 1);
  redirect.redirectPort = 5100;
  h.stub.SetAnswer(StubCallback::kRedirect, redirect);
  const std::size_t c = h.Browse(110);
  const SimRecord record = h.sim.Record(c);
  EXPECT_EQ(record.decision.kind, Verdict::kConnect);
  EXPECT_TRUE(record.decision.redirected);
  EXPECT_EQ(EndpointText(record.decision.target, record.decision.targetPort), "127.0.0.1:5100");
  h.sim.Send(c, "USER x\r\n");
  EXPECT_EQ(h.sim.Record(c).toRemote, "USER x\r\n");
  EXPECT_EQ(h.stub.Calls(StubCallback::kConnectOutbound), 0);
  EXPECT_EQ(h.stub.Calls(StubCallback::kOutbound), 0);
  h.sim.Close(c);
  EXPECT_EQ(h.stub.Closed(), 1);
}

TEST(DecisionRunner, RedirectOutsideAnOutboundConnectIsRefused) {
  EngineHarness h;
  h.Start();
  StubAnswer redirect = Act(FW_ACTION_ALLOW);
  redirect.redirectAddress = V4(10, 0, 0, 1);
  redirect.redirectPort = 8080;
  h.stub.SetAnswer(StubCallback::kConnectInbound, redirect);
  SimConnect plan;
  plan.direction = FW_DIRECTION_INBOUND;
  plan.processId = 1234;
  plan.remoteAddress = V4(10, 0, 0, 2);
  const std::size_t c = h.sim.Connect(plan);
  EXPECT_FALSE(h.sim.Record(c).decision.redirected);
  EXPECT_EQ(h.Journal("redirect conn=1 to=10.0.0.1:8080 pid=1234 status=" + std::to_string(FWSTATUS_INVALID_STATE)).size(),
            1u);
}

TEST(DecisionRunner, ConnectionClosedComesAfterTheCallbacksOfTheConnection) {
  EngineHarness h;
  h.Start();
  StubAnswer hold = Act(FW_ACTION_ALLOW);
  hold.completion = Completion::kHold;
  h.stub.SetAnswer(StubCallback::kInbound, hold);
  const std::size_t c = h.Browse();
  auto receiving = std::async(std::launch::async, [&] { h.sim.Receive(c, "answer"); });
  ASSERT_TRUE(h.stub.WaitHeld(1, std::chrono::seconds(10)));
  h.sim.Close(c);
  receiving.get();
  const auto lines = h.engine.journal().Lines();
  EXPECT_LT(IndexOf(lines, "return conn=1 InspectInbound"), IndexOf(lines, "call conn=1 ConnectionClosed"));
  EXPECT_LT(IndexOf(lines, "call conn=1 ConnectionClosed"), lines.size());
  EXPECT_EQ(h.sim.Record(c).toProgram, "");
}

TEST(DecisionRunner, InjectionsOutsideTheirConnectionAreRefused) {
  EngineHarness h;
  h.Start();
  NrvFire::IStreamInspectSink* sink = nullptr;
  StubPlugin other(testing::RuleId(99));
  ASSERT_EQ(h.control->RegisterUserModePlugin(testing::RuleId(99), &other, IID_IStreamInspectSink, &sink), 0);
  const std::size_t c = h.Browse();
  const FW_INJECTION_ENDPOINT endpoint = h.stub.LastEndpoint();
  ASSERT_EQ(endpoint.flowId, h.sim.Record(c).flow);
  const std::uint8_t byte = 'x';

  // The other plug-in does not decide this connection; once unregistered,
  // its sink refuses everything.
  EXPECT_EQ(sink->InjectInbound(endpoint, &byte, 1), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(sink->InjectInbound(endpoint, nullptr, 1), FWSTATUS_INVALID_PARAMETER);
  ASSERT_EQ(h.control->UnregisterById(testing::RuleId(99)), 0);
  EXPECT_EQ(sink->InjectInbound(endpoint, &byte, 1), FWSTATUS_INVALID_STATE);

  // The plug-in's own injections: a forged endpoint, too much data.
  h.engine.journal().Clear();
  StubAnswer injectForged = Act(FW_ACTION_ALLOW);
  injectForged.injectInbound = "x";
  injectForged.injectStale = true;
  h.stub.SetAnswer(StubCallback::kOutbound, injectForged);
  h.sim.Send(c, "a");
  EXPECT_EQ(h.Journal("inject conn=1 dir=in len=1 status=" + std::to_string(FWSTATUS_NOT_FOUND)).size(), 1u);

  StubAnswer tooMuch = Act(FW_ACTION_ALLOW);
  tooMuch.injectOutbound = std::string(IStreamInspectSink::kMaxInjectionBytes + 1, 'x');
  h.stub.SetAnswer(StubCallback::kOutbound, tooMuch);
  h.sim.Send(c, "b");
  EXPECT_EQ(h.Journal("inject conn=1 dir=out len=" + std::to_string(IStreamInspectSink::kMaxInjectionBytes + 1) +
                      " status=" + std::to_string(FWSTATUS_INVALID_PARAMETER))
                .size(),
            1u);
  EXPECT_EQ(h.sim.Record(c).toRemote, "ab");
  EXPECT_EQ(h.sim.Record(c).toProgram, "");

  // Outside a callback, into the open connection it works; into a reset
  // or closed one it does not.
  EXPECT_EQ(h.sink->InjectInbound(endpoint, &byte, 1), FWSTATUS_SUCCESS);
  h.stub.SetAnswer(StubCallback::kOutbound, Act(FW_ACTION_BLOCK_AND_RESET_CONNECTION));
  h.sim.Send(c, "c");
  ASSERT_TRUE(h.sim.Record(c).reset);
  EXPECT_EQ(h.sink->InjectInbound(endpoint, &byte, 1), FWSTATUS_INVALID_STATE);
  h.sim.Close(c);
  EXPECT_EQ(h.sink->InjectInbound(endpoint, &byte, 1), FWSTATUS_NOT_FOUND);
  EXPECT_EQ(h.sim.Record(c).toProgram, "x");
}

TEST(DecisionRunner, ARuleWhosePlugInIsNotRegisteredLetsTheConnectionPass) {
  EngineHarness h;
  h.Start();
  ASSERT_EQ(h.control->UnregisterById(testing::kPlugin), 0);
  const std::size_t c = h.Browse();
  h.sim.Send(c, "GET /");
  EXPECT_EQ(h.sim.Record(c).decision.kind, Verdict::kConnect);
  EXPECT_EQ(h.sim.Record(c).toRemote, "GET /");
  EXPECT_EQ(h.Journal("plugin conn=1 not-registered").size(), 1u);
  EXPECT_EQ(h.Journal("notify conn=1 handler=none").size(), 1u);
}

// An engine whose sources catch connections in order to have them decided
// resets those that nobody can decide; one that merely watches lets them
// pass.
TEST(DecisionRunner, AFailClosedEngineResetsWhatNobodyCanDecide) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> setUp;
    const char* why;
  };
  const Case cases[] = {
      {"point product registered, its policy not stored yet",
       [](EngineHarness& h) {
         ASSERT_EQ(h.factory->RegisterPointProduct(&h.control, testing::kProductClass, testing::kProduct), 0);
       },
       "no-policy"},
      {"policy stored, plug-in not registered (or gone)",
       [](EngineHarness& h) {
         h.Start();
         ASSERT_EQ(h.control->UnregisterById(testing::kPlugin), 0);
       },
       "no-handler"},
      {"policy deleted while the point product stays",
       [](EngineHarness& h) {
         h.Start();
         ASSERT_EQ(h.control->UnregisterById(testing::kPlugin), 0);
         ASSERT_EQ(h.manager->DeletePolicy(testing::kPolicy), 0);
       },
       "no-policy"},
  };
  for (const Case& c : cases) {
    for (const bool failClosed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (failClosed ? ", fail closed" : ", watching"));
      EngineHarness h(std::chrono::seconds(30), failClosed);
      c.setUp(h);
      const std::size_t connection = h.Browse();
      h.sim.Send(connection, "GET /");
      if (failClosed) {
        EXPECT_EQ(h.sim.Record(connection).decision.kind, Verdict::kReset);
        EXPECT_EQ(h.sim.Record(connection).toRemote, "");
        EXPECT_EQ(h.Journal(std::string("undecided conn=1 why=") + c.why).size(), 1u);
      } else {
        EXPECT_EQ(h.sim.Record(connection).decision.kind, Verdict::kConnect);
        EXPECT_EQ(h.sim.Record(connection).toRemote, "GET /");
      }
    }
  }
}

TEST(DecisionRunner, EndOfStreamFollowsTheChunksBeforeIt) {
  EngineHarness h;
  h.Start();
  const std::size_t c = h.Browse();
  h.sim.Send(c, "request");
  h.sim.EndOfStream(c, FW_DIRECTION_OUTBOUND);
  h.sim.Receive(c, "answer");
  h.sim.EndOfStream(c, FW_DIRECTION_INBOUND);
  const SimRecord record = h.sim.Record(c);
  ASSERT_EQ(record.events.size(), 4u);
  EXPECT_EQ(record.events[0].bytes, "request");
  EXPECT_EQ(record.events[1].kind, SimEvent::Kind::kShutdown);
  EXPECT_EQ(record.events[1].direction, FW_DIRECTION_OUTBOUND);
  EXPECT_EQ(record.events[2].bytes, "answer");
  EXPECT_TRUE(record.programShut);
  EXPECT_TRUE(record.remoteShut);
}

// A source may hold the engine's record of a flow and hand it back with
// each chunk; without one it names the flow by id. A record kept past the
// close carries nothing to the plug-in or the port, which may be gone.
TEST(DecisionRunner, AHeldRecordServesLikeTheIdUntilTheFlowCloses) {
  EngineHarness h;
  h.Start();
  const std::size_t c = h.Browse();
  h.sim.Send(c, "first");
  const FlowId id = h.sim.Record(c).flow;
  IFlowEvents& flows = h.engine.flows();
  FlowRef held;
  h.sim.RunOnLoop([&] { held = flows.Hold(id); });
  ASSERT_TRUE(held);
  const auto feed = [&](const FlowRef& record, const char* bytes) {
    ChunkFate fate = ChunkFate::kHeld;
    h.sim.RunOnLoop([&] { fate = flows.OnData(record, id, FW_DIRECTION_OUTBOUND, bytes); });
    return fate;
  };
  EXPECT_EQ(feed(held, "second"), ChunkFate::kDone);
  EXPECT_EQ(feed(nullptr, "third"), ChunkFate::kDone);
  h.sim.Close(c);
  FlowRef afterClose = held;
  h.sim.RunOnLoop([&] { afterClose = flows.Hold(id); });
  EXPECT_FALSE(afterClose);
  EXPECT_EQ(feed(held, "late"), ChunkFate::kDone);
  EXPECT_EQ(feed(nullptr, "later"), ChunkFate::kDone);
  EXPECT_EQ(h.stub.Chunks(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(h.sim.Record(c).toRemote, "firstsecondthird");
}

}  // namespace
}  // namespace platform::nrvfire
