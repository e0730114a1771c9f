#include "common/timer/timed_callback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/log/debug_log_file.h"
#include "common/timer/timed_callback_manager.h"
#include "common/timer/timed_callback_starter.h"
#include "platform/thread/message_queue.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/timer.h"

namespace {

int g_calls = 0;
int g_deleted = 0;
void CountCall() { ++g_calls; }

// Notes its own deletion, so tests see who deleted what and how often.
template <class Base>
class Probe : public Base {
 public:
  Probe(TimedCallbackFunction f, DWORD period) : Base(f, period) {}
  ~Probe() override { ++g_deleted; }
};

// A bare callback with a chosen id, for the manager's own rules. Real timer
// ids count up from 1, so the ids tests choose start far above them.
constexpr UINT_PTR kFakeId = 0x7FFF0000;
class FakeCallback : public CTimedCallbackBase {
 public:
  explicit FakeCallback(UINT_PTR id, bool throws = false) : m_id(id), m_throws(throws) {}
  ~FakeCallback() override { ++g_deleted; }
  UINT_PTR GetTimerId() const override {
    if (m_throws) throw std::runtime_error("gone");
    return m_id;
  }
  void Fire() override { ++g_calls; }

 private:
  UINT_PTR m_id;
  bool m_throws;
};

CTimedCallbackManager& Manager() { return CTimedCallbackManager::Instance(); }

// The test thread plays the user-interface thread: its loop delivers the
// timers that StartTimer makes here.
class TimedCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_deleted = 0;
    platform::PeekMessage(nullptr, PM_NOREMOVE);
  }
  void TearDown() override { EXPECT_EQ(platform::NextTimerTimeout(), INFINITE) << "a timer was left running"; }

  // Dispatches until `calls` calls have been seen.
  static void PumpUntilCalls(int calls) {
    platform::MSG msg;
    while (g_calls < calls && platform::GetMessageWithTimers(&msg)) platform::DispatchMessage(&msg);
  }
  static platform::MSG NextTimerMessage() {
    platform::MSG msg;
    while (platform::GetMessageWithTimers(&msg) && msg.message != WM_TIMER) platform::DispatchMessage(&msg);
    return msg;
  }
};

TEST_F(TimedCallbackTest, OneShotCallsOnceThenDeletesItselfAndItsIdStopsResolving) {
  auto* once = new Probe<CTimedCallback>(CountCall, 10);
  EXPECT_EQ(once->GetTimerId(), 0u);
  once->StartTimer();
  const UINT_PTR id = once->GetTimerId();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Manager().Find(id), once);

  platform::MSG msg = NextTimerMessage();
  platform::MSG duplicate = msg;  // the same elapse seen twice
  platform::DispatchMessage(&msg);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(Manager().Find(id), nullptr);
  platform::DispatchMessage(&duplicate);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(TimedCallbackTest, RepeatingTicksUntilDeletedAndAStaleTimerMessageIsHarmless) {
  auto* repeating = new Probe<CTimedCallbackRepeating>(CountCall, 10);
  repeating->StartTimer();
  const UINT_PTR id = repeating->GetTimerId();
  PumpUntilCalls(3);
  EXPECT_EQ(g_deleted, 0);

  platform::MSG stale = NextTimerMessage();  // taken from the loop, not yet dispatched
  delete repeating;
  EXPECT_EQ(Manager().Find(id), nullptr);
  platform::DispatchMessage(&stale);
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(g_deleted, 1);
}

TEST_F(TimedCallbackTest, TimerWithoutACallbackIsStoppedAtItsFirstElapse) {
  const UINT_PTR stray = platform::SetTimer(nullptr, 0, 10, TimedCallbackTimerProc);
  ASSERT_NE(stray, 0u);
  platform::MSG msg = NextTimerMessage();
  EXPECT_EQ(msg.wParam, stray);
  platform::DispatchMessage(&msg);
  EXPECT_EQ(platform::NextTimerTimeout(), INFINITE);
}

TEST_F(TimedCallbackTest, StartingTwiceLeavesOneTimerAndNoStaleEntry) {
  auto* repeating = new CTimedCallbackRepeating(CountCall, 1000);
  repeating->StartTimer();
  const UINT_PTR first = repeating->GetTimerId();
  repeating->StartTimer();
  const UINT_PTR second = repeating->GetTimerId();
  EXPECT_NE(first, second);
  EXPECT_EQ(Manager().Find(first), nullptr);
  EXPECT_EQ(Manager().Find(second), repeating);
  delete repeating;
  EXPECT_EQ(Manager().Find(second), nullptr);
  // TearDown checks that no timer of either start is left.
}

TEST_F(TimedCallbackTest, NullFunctionIsAllowed) {
  auto* once = new Probe<CTimedCallback>(nullptr, 10);
  once->StartTimer();
  platform::MSG msg = NextTimerMessage();
  platform::DispatchMessage(&msg);
  EXPECT_EQ(g_deleted, 1);

  CTimedCallbackRepeating idle(nullptr, 10);
  idle.StartTimer();
  msg = NextTimerMessage();
  platform::DispatchMessage(&msg);
  EXPECT_EQ(Manager().Find(idle.GetTimerId()), &idle);
}

bool g_starterAnswer = false;
CTimedCallbackRepeating* g_startAsked = nullptr;
bool FakeStarter(CTimedCallbackRepeating* callback) {
  g_startAsked = callback;
  return g_starterAnswer;
}

TEST_F(TimedCallbackTest, StartAsksTheInstalledStarterAndFailsWithoutOne) {
  const TimedCallbackStarter saved = GetTimedCallbackStarter();
  CTimedCallbackRepeating callback(CountCall, 1000);

  SetTimedCallbackStarter(nullptr);
  EXPECT_FALSE(callback.Start());

  SetTimedCallbackStarter(FakeStarter);
  for (bool answer : {false, true}) {
    g_starterAnswer = answer;
    g_startAsked = nullptr;
    EXPECT_EQ(callback.Start(), answer);
    EXPECT_EQ(g_startAsked, &callback);
  }
  // Start only asks; the timer is made by StartTimer on the other side.
  EXPECT_EQ(callback.GetTimerId(), 0u);
  SetTimedCallbackStarter(saved);
}

std::string ReadDebugLog() {
  std::ifstream in(common::log::DebugLogFile::DefaultPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TimedCallbackTest, ManagerKeepsFirstEntryPerIdAndIgnoresInvalidCallbacks) {
  std::filesystem::create_directories(common::log::DebugLogFile::DefaultPath().parent_path());
  const std::string line = "CTimedCallbackManager::Register() - Ignore invalid callback pointer";
  {
    CTimedCallbackManager manager;
    FakeCallback first(kFakeId + 7), second(kFakeId + 7), throwing(kFakeId + 9, true), other(kFakeId + 8);

    const size_t logBefore = ReadDebugLog().size();
    manager.Register(nullptr);
    manager.Register(&throwing);
    const std::string added = ReadDebugLog().substr(logBefore);
    size_t found = 0;
    for (size_t at = added.find(line); at != std::string::npos; at = added.find(line, at + 1)) ++found;
    EXPECT_EQ(found, 2u) << added;
    EXPECT_NE(added.find("Status: " + line), std::string::npos);
    EXPECT_EQ(manager.Find(kFakeId + 9), nullptr);

    manager.Register(&first);
    manager.Register(&second);
    EXPECT_EQ(manager.Find(kFakeId + 7), &first);
    // Only the callback an entry names can remove it.
    manager.Unregister(&second);
    EXPECT_EQ(manager.Find(kFakeId + 7), &first);
    manager.Unregister(&other);  // never registered
    manager.Unregister(nullptr);
    manager.Unregister(&first);
    EXPECT_EQ(manager.Find(kFakeId + 7), nullptr);
  }
  // Nothing was left registered, so the manager deleted none of these stack
  // objects; each went once, at its own scope's end.
  EXPECT_EQ(g_deleted, 4);
}

TEST_F(TimedCallbackTest, ManagerDestructionDeletesEachRegisteredCallbackOnce) {
  FakeCallback lasting(kFakeId + 3);  // stands for a callback with static storage
  UINT_PTR startedId = 0;
  {
    CTimedCallbackManager manager;
    for (UINT_PTR id : {kFakeId + 1, kFakeId + 2}) manager.Register(new FakeCallback(id));
    // A started heap callback is also in the process's manager; its deletion
    // from here must clear that entry and stop its timer.
    auto* started = new Probe<CTimedCallbackRepeating>(CountCall, 1000);
    started->StartTimer();
    startedId = started->GetTimerId();
    manager.Register(started);
    manager.Register(&lasting);
    manager.Unregister(&lasting);
    EXPECT_EQ(g_deleted, 0);
  }
  EXPECT_EQ(g_deleted, 3);
  EXPECT_EQ(Manager().Find(startedId), nullptr);
}

// Runs in a child process that then exits: a callback with static storage
// and a registered heap callback meet the process manager's destruction.
[[noreturn]] void ExitWithStaticAndHeapCallbacks() {
  struct Noisy : CTimedCallbackRepeating {
    Noisy() : CTimedCallbackRepeating(CountCall, 1000) {}
    ~Noisy() override { std::fputs("heap callback deleted\n", stderr); }
  };
  static CTimedCallbackRepeating staticCallback(CountCall, 1000);
  staticCallback.StartTimer();
  (new Noisy)->StartTimer();
  std::exit(0);
}

TEST(TimedCallbackExitTest, ExitDeletesHeapCallbacksOnceAndNeverAStaticOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Deleting the static one, or the heap one twice, would abort the child
  // under the sanitizers or crash it otherwise.
  EXPECT_EXIT(ExitWithStaticAndHeapCallbacks(), ::testing::ExitedWithCode(0), "^heap callback deleted\n$");
}

}  // namespace
