// Chunks whose plug-in decides after its callback returned: the engine holds
// them on the flow's thread without waiting there, queues what comes after
// them, and carries each completion out on that thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nrvfire/engine/testing/engine_test_support.h"

namespace platform::nrvfire {
namespace {

using namespace NrvFire;
using testing::EngineHarness;
using Completion = StubAnswer::Completion;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(10);

StubAnswer Hold() {
  StubAnswer answer;
  answer.action = FW_ACTION_ALLOW;
  answer.completion = Completion::kHold;
  return answer;
}

// Waits until the plug-in holds a request and the data call that handed it
// over has returned to the engine: the stub records the hold just before it
// returns, so a completion made before the loop finished that call would
// count as one made before the return.
::testing::AssertionResult WaitHeldAfterItsReturn(EngineHarness& h) {
  if (!h.stub.WaitHeld(1, kLimit)) return ::testing::AssertionFailure() << "nothing held";
  h.sim.RunOnLoop([] {});
  return ::testing::AssertionSuccess();
}

// Completes the oldest held request from a thread of its own, as a
// plug-in's answer from its user's client comes.
FWSTATUS CompleteElsewhere(StubPlugin& stub, std::optional<FW_ACTION> action = std::nullopt) {
  std::optional<FWSTATUS> status;
  std::thread completer([&] { status = stub.CompleteOldestHeld(action); });
  completer.join();
  return status.value_or(FWSTATUS_INVALID_STATE);
}

TEST(PendingChunks, CompletionsAfterTheReturnApplyInOrderAndFeedWhatQueuedBehind) {
  struct Case {
    const char* name;
    std::vector<FW_ACTION> actions;  // for the chunks the plug-in gets, in order
    std::string toRemote;
    bool reset;
  };
  const Case cases[] = {
      {"all allowed", {FW_ACTION_ALLOW, FW_ACTION_ALLOW, FW_ACTION_ALLOW}, "onetwothree", false},
      {"the middle one absorbed", {FW_ACTION_ALLOW, FW_ACTION_ABSORB, FW_ACTION_ALLOW}, "onethree", false},
      // The chunk after the reset is never put to the plug-in.
      {"the middle one resets", {FW_ACTION_ALLOW, FW_ACTION_BLOCK_AND_RESET_CONNECTION}, "one", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.Start();
    h.stub.SetAnswer(StubCallback::kOutbound, Hold());
    const std::size_t conn = h.Browse();
    EXPECT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "one"), ChunkFate::kHeld);
    EXPECT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "two"), ChunkFate::kHeld);
    EXPECT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "three"), ChunkFate::kHeld);
    h.sim.EndOfStream(conn, FW_DIRECTION_OUTBOUND);
    // Only the first is with the plug-in; nothing went on yet.
    EXPECT_EQ(h.stub.Chunks(), std::vector<std::string>{"one"});
    EXPECT_EQ(h.sim.Record(conn).toRemote, "");
    EXPECT_FALSE(h.sim.Record(conn).remoteShut);

    for (const FW_ACTION action : c.actions) {
      ASSERT_TRUE(WaitHeldAfterItsReturn(h));
      EXPECT_EQ(CompleteElsewhere(h.stub, action), FWSTATUS_SUCCESS);
    }
    ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
    const SimRecord record = h.sim.Record(conn);
    EXPECT_EQ(record.toRemote, c.toRemote);
    EXPECT_EQ(record.reset, c.reset);
    EXPECT_EQ(h.stub.Calls(StubCallback::kOutbound), static_cast<int>(c.actions.size()));
    // The end goes after the chunks it followed, and not after a reset.
    EXPECT_EQ(record.remoteShut, !c.reset);
    if (!c.reset) {
      EXPECT_EQ(record.events.back().kind, SimEvent::Kind::kShutdown);
    }
    // One hop to the flow's thread per completion that came after its
    // callback returned.
    EXPECT_EQ(h.sim.Posts(), c.actions.size());
  }
}

TEST(PendingChunks, ACompletionBeforeTheReturnAppliesAtOnceWithoutAHop) {
  EngineHarness h;
  h.Start();
  const std::size_t conn = h.Browse();
  EXPECT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "GET / HTTP/1.1\r\n\r\n"), ChunkFate::kDone);
  EXPECT_EQ(h.sim.Record(conn).toRemote, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.sim.Posts(), 0u);
  EXPECT_EQ(h.sim.Timer(conn), Clock::time_point::max());
}

// Everything runs on the simulator's one loop thread: the held direction
// holds neither the other direction of its connection nor another
// connection.
TEST(PendingChunks, AHeldDirectionHoldsNeitherTheOtherDirectionNorAnotherConnection) {
  EngineHarness h;
  h.Start();
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  h.stub.SetHoldFilter([](IRequest* request) { return request->GetConnection()->GetRemotePort() == htons(80); });
  const std::size_t held = h.Browse(80);
  const std::size_t other = h.Browse(81);

  EXPECT_EQ(h.sim.Feed(held, FW_DIRECTION_OUTBOUND, "request"), ChunkFate::kHeld);
  h.sim.Receive(held, "pushed by the server");
  h.sim.Send(other, "another request");
  EXPECT_EQ(h.sim.Record(held).toProgram, "pushed by the server");
  EXPECT_EQ(h.sim.Record(other).toRemote, "another request");
  EXPECT_EQ(h.sim.Record(held).toRemote, "");

  EXPECT_EQ(CompleteElsewhere(h.stub), FWSTATUS_SUCCESS);
  ASSERT_TRUE(h.sim.WaitReleased(held, FW_DIRECTION_OUTBOUND, kLimit));
  EXPECT_EQ(h.sim.Record(held).toRemote, "request");
}

TEST(PendingChunks, OneTimerPerConnectionFollowsItsEarliestPendingDecision) {
  EngineHarness h;
  h.Start();
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  h.stub.SetAnswer(StubCallback::kInbound, Hold());
  const std::size_t conn = h.Browse();
  EXPECT_EQ(h.sim.Timer(conn), Clock::time_point::max());

  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "request"), ChunkFate::kHeld);
  const Clock::time_point first = h.sim.Timer(conn);
  EXPECT_NE(first, Clock::time_point::max());
  // Neither a chunk queued behind nor a later pending chunk of the other
  // direction moves it.
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "more"), ChunkFate::kHeld);
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_INBOUND, "answer"), ChunkFate::kHeld);
  EXPECT_EQ(h.sim.Timer(conn), first);

  // The request decided, the queued chunk is put to the plug-in and held in
  // its turn: the timer moves on to the answer's deadline.
  EXPECT_EQ(CompleteElsewhere(h.stub), FWSTATUS_SUCCESS);
  ASSERT_TRUE(h.stub.WaitHeld(2, kLimit));
  h.sim.RunOnLoop([] {});  // the loop has finished carrying it out
  EXPECT_GT(h.sim.Timer(conn), first);
  EXPECT_NE(h.sim.Timer(conn), Clock::time_point::max());

  EXPECT_EQ(h.stub.CompleteHeld(), (std::vector<FWSTATUS>{FWSTATUS_SUCCESS, FWSTATUS_SUCCESS}));
  ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
  ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_INBOUND, kLimit));
  h.sim.RunOnLoop([] {});
  EXPECT_EQ(h.sim.Timer(conn), Clock::time_point::max());
  EXPECT_EQ(h.sim.Record(conn).toRemote, "requestmore");
  EXPECT_EQ(h.sim.Record(conn).toProgram, "answer");
}

TEST(PendingChunks, ADeadlineResetsTheConnectionAndDropsWhatQueuedBehind) {
  EngineHarness h(std::chrono::milliseconds(50));
  h.Start();
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  const std::size_t conn = h.Browse();
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "request"), ChunkFate::kHeld);
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "more"), ChunkFate::kHeld);
  ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
  const SimRecord record = h.sim.Record(conn);
  EXPECT_TRUE(record.reset);
  EXPECT_EQ(record.toRemote, "");
  EXPECT_EQ(h.stub.Calls(StubCallback::kOutbound), 1);
  EXPECT_EQ(h.Journal("timeout conn=1 dir=out").size(), 1u);
  // Too late: refused, and nothing happens.
  EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_NOT_FOUND});
  h.sim.RunOnLoop([] {});
  EXPECT_EQ(h.sim.Record(conn).toRemote, "");
}

// The completion is what counts, not when the flow's thread gets to it: one
// that came within the wait is carried out though the loop, busy, reaches
// its finish (or the timer) only after the deadline.
TEST(PendingChunks, ACompletionInTimeIsCarriedOutWhenTheLoopComesToItAfterTheDeadline) {
  constexpr auto kWait = std::chrono::milliseconds(50);
  EngineHarness h(kWait);
  h.Start();
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  const std::size_t conn = h.Browse();
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "request"), ChunkFate::kHeld);
  ASSERT_TRUE(WaitHeldAfterItsReturn(h));

  // The loop is kept busy until the completion is in and the deadline has
  // passed.
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false;
  bool goOn = false;
  std::thread occupier([&] {
    h.sim.RunOnLoop([&] {
      std::unique_lock lock(mutex);
      busy = true;
      changed.notify_all();
      changed.wait(lock, [&] { return goOn; });
    });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return busy; }));
  }
  EXPECT_EQ(CompleteElsewhere(h.stub), FWSTATUS_SUCCESS);
  std::this_thread::sleep_for(kWait * 2);
  {
    std::lock_guard lock(mutex);
    goOn = true;
  }
  changed.notify_all();
  occupier.join();

  ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
  h.sim.RunOnLoop([] {});
  const SimRecord record = h.sim.Record(conn);
  EXPECT_EQ(record.toRemote, "request");
  EXPECT_FALSE(record.reset);
  EXPECT_TRUE(h.Journal("timeout conn=").empty());
  EXPECT_EQ(h.sim.Timer(conn), Clock::time_point::max());
}

TEST(PendingChunks, AResetDropsTheOtherDirectionsPendingChunkAndRefusesItsCompletion) {
  EngineHarness h;
  h.Start();
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  h.stub.SetAnswer(StubCallback::kInbound, Hold());
  const std::size_t conn = h.Browse();
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "request"), ChunkFate::kHeld);
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_INBOUND, "answer"), ChunkFate::kHeld);
  EXPECT_EQ(CompleteElsewhere(h.stub, FW_ACTION_BLOCK_AND_RESET_CONNECTION), FWSTATUS_SUCCESS);
  ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
  h.sim.RunOnLoop([] {});
  EXPECT_TRUE(h.sim.Record(conn).reset);
  EXPECT_EQ(h.stub.CompleteHeld(), std::vector<FWSTATUS>{FWSTATUS_NOT_FOUND});
  h.sim.RunOnLoop([] {});
  EXPECT_EQ(h.sim.Record(conn).toProgram, "");
  EXPECT_EQ(h.sim.Timer(conn), Clock::time_point::max());
}

TEST(PendingChunks, ClosingWhilePendingDropsEverythingAndRefusesTheLateCompletions) {
  EngineHarness h;
  h.Start();
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  h.stub.SetAnswer(StubCallback::kInbound, Hold());
  const std::size_t conn = h.Browse();
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "request"), ChunkFate::kHeld);
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "more"), ChunkFate::kHeld);
  ASSERT_EQ(h.sim.Feed(conn, FW_DIRECTION_INBOUND, "answer"), ChunkFate::kHeld);
  h.sim.Close(conn);
  EXPECT_EQ(h.stub.Closed(), 1);
  EXPECT_EQ(h.engine.flows().OnData(h.sim.Record(conn).flow, FW_DIRECTION_OUTBOUND, "late"), ChunkFate::kDone);
  EXPECT_EQ(h.stub.CompleteHeld(), (std::vector<FWSTATUS>{FWSTATUS_NOT_FOUND, FWSTATUS_NOT_FOUND}));
  h.sim.RunOnLoop([] {});
  const SimRecord record = h.sim.Record(conn);
  EXPECT_EQ(record.toRemote, "");
  EXPECT_EQ(record.toProgram, "");
  EXPECT_EQ(h.sim.Posts(), 0u);
  EXPECT_EQ(h.engine.OpenFlowCount(), 0u);
}

// Bytes that the plug-in lets go on unasked after a chunk: the engine
// passes exactly that many, across chunks and out of a chunk's front, and
// puts what follows to the plug-in again; also when they queued behind a
// held chunk. A chunk that does not go on passes nothing after it.
TEST(PendingChunks, BytesLetThroughGoOnUnaskedAndWhatFollowsIsAskedAgain) {
  struct Case {
    const char* name;
    FW_ACTION action;
    bool hold;
    std::vector<std::string> chunks;
    std::vector<std::string> asked;  // what the plug-in saw
    std::string toRemote;
  };
  const Case cases[] = {
      {"within one chunk", FW_ACTION_ALLOW, false, {"head", "12345tail"}, {"head", "tail"}, "head12345tail"},
      {"across chunks", FW_ACTION_ALLOW, false, {"head", "12", "3", "45tail"}, {"head", "tail"}, "head12345tail"},
      {"exactly a chunk", FW_ACTION_ALLOW, false, {"head", "12345", "tail"}, {"head", "tail"}, "head12345tail"},
      {"queued behind a held chunk", FW_ACTION_ALLOW, true, {"head", "123", "45tail"}, {"head", "tail"},
       "head12345tail"},
      {"after an absorbed chunk", FW_ACTION_ABSORB, false, {"head", "12345"}, {"head", "12345"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.Start();
    StubAnswer answer = c.hold ? Hold() : StubAnswer{};
    answer.action = c.action;
    answer.passNext = 5;
    h.stub.SetAnswer(StubCallback::kOutbound, answer);
    const std::size_t conn = h.Browse();
    for (const std::string& chunk : c.chunks) h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, chunk);
    if (c.hold) {
      for (std::size_t i = 0; i < c.asked.size(); ++i) {
        ASSERT_TRUE(h.stub.WaitHeld(1, kLimit));
        EXPECT_EQ(CompleteElsewhere(h.stub), FWSTATUS_SUCCESS);
      }
      ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
    }
    EXPECT_EQ(h.stub.Chunks(), c.asked);
    EXPECT_EQ(h.sim.Record(conn).toRemote, c.toRemote);
  }
}


// A data callback may say that its chunk ends a message; the source hears
// it for the chunk in hand, whether decided at once or held, and only from
// within the callback.
TEST(MessageEnds, AMarkFromTheDataCallbackReachesTheSourceForPassedAndHeldChunks) {
  struct Case {
    const char* name;
    Completion completion;
    bool mark;
    ChunkFate fate;
  };
  const Case cases[] = {
      {"passed, marked", Completion::kBeforeReturn, true, ChunkFate::kDone},
      {"passed, not marked", Completion::kBeforeReturn, false, ChunkFate::kDone},
      {"held, marked", Completion::kHold, true, ChunkFate::kHeld},
      {"held, not marked", Completion::kHold, false, ChunkFate::kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.Start();
    StubAnswer answer;
    answer.action = FW_ACTION_ALLOW;
    answer.completion = c.completion;
    answer.markMessageEnd = c.mark;
    h.stub.SetAnswer(StubCallback::kOutbound, answer);
    h.stub.SetAnswer(StubCallback::kInbound, answer);
    const std::size_t conn = h.Browse();
    EXPECT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "GET / HTTP/1.1\r\n\r\n"), c.fate);
    const std::vector<FW_DIRECTION> marked =
        c.mark ? std::vector<FW_DIRECTION>{FW_DIRECTION_OUTBOUND} : std::vector<FW_DIRECTION>{};
    EXPECT_EQ(h.sim.Record(conn).messageEnds, marked);
    if (c.completion == Completion::kHold) {
      ASSERT_TRUE(h.stub.WaitHeld(1, kLimit));
      EXPECT_EQ(CompleteElsewhere(h.stub), FWSTATUS_SUCCESS);
      ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
    }
    EXPECT_EQ(h.sim.Record(conn).toRemote, "GET / HTTP/1.1\r\n\r\n");
    // A completion does not add a mark of its own.
    EXPECT_EQ(h.sim.Record(conn).messageEnds, marked);
  }
}

TEST(MessageEnds, AMarkOutsideADataCallbackIsRefused) {
  EngineHarness h;
  h.Start();
  std::mutex mutex;
  std::optional<FWSTATUS> atConnect;
  IRequest* held = nullptr;
  h.stub.SetHook([&](StubCallback callback, IRequest* request) {
    std::lock_guard lock(mutex);
    if (callback == StubCallback::kConnectOutbound) atConnect = request->GetActionHandler()->MarkMessageEnd();
    if (callback == StubCallback::kOutbound) held = request;
  });
  h.stub.SetAnswer(StubCallback::kOutbound, Hold());
  const std::size_t conn = h.Browse();
  EXPECT_EQ(h.sim.Feed(conn, FW_DIRECTION_OUTBOUND, "POST / HTTP/1.1\r\n"), ChunkFate::kHeld);
  ASSERT_TRUE(h.stub.WaitHeld(1, kLimit));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(atConnect, FWSTATUS_INVALID_STATE);
    ASSERT_NE(held, nullptr);
    // The callback returned: the request still takes its action until it
    // completes, but no longer a mark.
    EXPECT_EQ(held->GetActionHandler()->MarkMessageEnd(), FWSTATUS_INVALID_STATE);
  }
  EXPECT_EQ(CompleteElsewhere(h.stub), FWSTATUS_SUCCESS);
  ASSERT_TRUE(h.sim.WaitReleased(conn, FW_DIRECTION_OUTBOUND, kLimit));
  EXPECT_TRUE(h.sim.Record(conn).messageEnds.empty());
}

}  // namespace
}  // namespace platform::nrvfire
