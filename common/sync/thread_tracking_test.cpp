#include "common/sync/thread_tracking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/sync/shell_open_thread.h"
#include "platform/framework/win_thread.h"
#include "platform/shell/shell_open.h"
#include "platform/thread/current_thread.h"
#include "platform/thread/system_thread.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace common::sync {
namespace {
namespace fs = std::filesystem;

UINT DoNothing(void*) { return 0; }

// A thread object that is never started, standing for thread `id`.
std::unique_ptr<CWinThread> FakeThread(DWORD id) {
  auto thread = std::make_unique<CWinThread>(DoNothing, nullptr);
  thread->m_nThreadID = id;
  return thread;
}

// Shut-down's wait: polls until the list is empty (bounded, for a failing test).
bool WaitUntilNoTrackedThreads() {
  return testkit::WaitUntil([] { return TrackedThreadCount() == 0; }, testkit::kWaitLimit,
                            std::chrono::milliseconds(5));
}

TEST(ThreadTrackingTest, UntrackRemovesOnlyTheFirstEntryOfTheCallingThread) {
  ASSERT_EQ(TrackedThreadCount(), 0u);
  std::atomic<DWORD> otherId{0};
  std::atomic<bool> untrack{false};
  std::thread otherThread([&] {
    otherId = platform::GetCurrentThreadId();
    while (!untrack) std::this_thread::yield();
    UntrackCurrentThread();
  });
  while (otherId == 0) std::this_thread::yield();

  DWORD self = platform::GetCurrentThreadId();
  auto other = FakeThread(otherId);
  auto first = FakeThread(self);
  auto second = FakeThread(self);
  TrackWorkerThread(other.get());
  TrackWorkerThread(first.get());
  TrackWorkerThread(second.get());
  EXPECT_EQ(TrackedThreadCount(), 3u);

  UntrackCurrentThread();
  EXPECT_EQ(TrackedThreadCount(), 2u);
  UntrackCurrentThread();
  EXPECT_EQ(TrackedThreadCount(), 1u);
  UntrackCurrentThread();  // no entry of ours is left: unchanged
  EXPECT_EQ(TrackedThreadCount(), 1u);

  untrack = true;
  otherThread.join();
  EXPECT_EQ(TrackedThreadCount(), 0u);
}

UINT UntrackSelf(void* started) {
  static_cast<std::atomic<int>*>(started)->fetch_add(1);
  UntrackCurrentThread();
  return 0;
}

TEST(ThreadTrackingTest, WorkersTrackedBeforeTheyRunAllRemoveThemselves) {
  ASSERT_EQ(TrackedThreadCount(), 0u);
  constexpr int kWorkers = 16;
  std::atomic<int> started{0};
  for (int i = 0; i < kWorkers; ++i) {
    CWinThread* thread = AfxBeginThread(UntrackSelf, &started, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    TrackWorkerThread(thread);
    thread->ResumeThread();
  }
  EXPECT_TRUE(WaitUntilNoTrackedThreads());
  EXPECT_EQ(started.load(), kWorkers);
}

class ShellOpenOnThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::shell::SetOpenerForTesting({}); }
};

TEST_F(ShellOpenOnThreadTest, OpensTheTextOnATrackedThreadThatRemovesItself) {
  ASSERT_TRUE(WaitUntilNoTrackedThreads());
  fs::path dir = testkit::MakeTempDir("shell-thread");
  fs::path script = dir / "opener";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/out.tmp\"\n"
                           "mv \"$(dirname \"$0\")/out.tmp\" \"$(dirname \"$0\")/out\"\n";
  fs::permissions(script, fs::perms::owner_all);
  platform::shell::SetOpenerForTesting(script.string());

  ASSERT_TRUE(ShellOpenOnThread(L"https://example.org/?q=a b"));
  EXPECT_TRUE(WaitUntilNoTrackedThreads());
  EXPECT_TRUE(testkit::WaitUntil([&] { return fs::exists(dir / "out"); })) << "the opener never wrote";
  std::ifstream in(dir / "out");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "https://example.org/?q=a b");
}

TEST_F(ShellOpenOnThreadTest, TracksNothingWhenTheThreadCannotBeMade) {
  ASSERT_TRUE(WaitUntilNoTrackedThreads());
  platform::ScopedThreadCreationFailure noThreads;
  EXPECT_FALSE(ShellOpenOnThread(L"https://example.org/"));
  EXPECT_EQ(TrackedThreadCount(), 0u);
}

}  // namespace
}  // namespace common::sync
