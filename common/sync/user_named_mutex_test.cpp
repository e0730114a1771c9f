#include "common/sync/user_named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/testkit/child_process.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/known_folders.h"

extern char** environ;

namespace common::sync {
namespace {

constexpr const char* kChildVariable = "KS_USER_MUTEX_CHILD";

// ---- The child side: this program started again with kChildVariable set to
// a base name. It locks that user mutex, prints "L", unlocks it and prints
// "U" when a line arrives, and exits at the end of its input.
int RunChild(const char* baseName) {
  UserNamedMutex mutex(baseName);
  if (!mutex.Lock()) return 3;
  if (write(STDOUT_FILENO, "L\n", 2) != 2) return 4;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') {
      mutex.Unlock();
      if (write(STDOUT_FILENO, "U\n", 2) != 2) return 4;
    }
  }
  _exit(0);
}

[[maybe_unused]] const int kChildRun = [] {
  if (const char* base = std::getenv(kChildVariable)) _exit(RunChild(base));
  return 0;
}();

// ---- The parent side.

using Child = testkit::ChildProcess;

template <typename F>
auto OnOtherThread(F fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

std::wstring LoginName() {
  std::string name = platform::folders::UserName(platform::folders::CurrentUid());
  return std::wstring(name.begin(), name.end());
}

TEST(UserNamedMutexTest, NameIsTheAnsiBaseNameFollowedByTheUserName) {
  UserNamedMutex session(kSessionMutexName);
  EXPECT_EQ(session.name(), L"VESPRO_SessionMutex" + LoginName());
  UserNamedMutex accented("caf\xE9\x80");
  EXPECT_EQ(accented.name(), L"caf\u00e9\u20ac" + LoginName());
}

TEST(UserNamedMutexTest, HeldMarkFollowsLockAndUnlock) {
  UserNamedMutex mine("UNM_mark");
  UserNamedMutex theirs("UNM_mark");
  EXPECT_FALSE(mine.IsLocked());
  EXPECT_TRUE(mine.Lock());
  EXPECT_TRUE(mine.IsLocked());

  // Another thread's object cannot take it, and its mark stays clear.
  EXPECT_FALSE(OnOtherThread([&] { return theirs.TryLock(); }));
  EXPECT_FALSE(theirs.IsLocked());
  theirs.Unlock();  // not held: releases nothing of ours
  EXPECT_FALSE(OnOtherThread([&] { return theirs.TryLock(); }));

  mine.Unlock();
  EXPECT_FALSE(mine.IsLocked());
  mine.Unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = theirs.TryLock();
    theirs.Unlock();
    return got;
  }));
}

TEST(UserNamedMutexTest, FailedCreationStillSetsTheMarkOnLock) {
  UserNamedMutex broken(std::string(300, 'x'));  // too long to be a mutex name
  EXPECT_FALSE(broken.TryLock());
  EXPECT_FALSE(broken.IsLocked());
  EXPECT_FALSE(broken.Lock());
  EXPECT_TRUE(broken.IsLocked());
  broken.Unlock();
  EXPECT_FALSE(broken.IsLocked());
}

TEST(UserNamedMutexTest, ExcludesOtherProcessesOfTheUser) {
  UserNamedMutex mutex("UNM_cross");
  Child child(kChildVariable, "UNM_cross");
  ASSERT_EQ(child.ReadLine(), "L");
  EXPECT_FALSE(mutex.TryLock());
  EXPECT_FALSE(mutex.IsLocked());
  child.SendLine();
  ASSERT_EQ(child.ReadLine(), "U");
  EXPECT_TRUE(mutex.Lock());
  mutex.Unlock();
}

TEST(UserNamedMutexTest, RecoversAfterTheHolderIsKilled) {
  UserNamedMutex mutex("UNM_killed");
  Child child(kChildVariable, "UNM_killed");
  ASSERT_EQ(child.ReadLine(), "L");
  child.Kill();
  // Abandoned: not a normal success, but the mutex is ours and marked held.
  EXPECT_FALSE(mutex.Lock());
  EXPECT_TRUE(mutex.IsLocked());
  EXPECT_FALSE(OnOtherThread([] { return UserNamedMutex("UNM_killed").TryLock(); }));
  mutex.Unlock();
  EXPECT_TRUE(mutex.Lock());
  mutex.Unlock();
}

TEST(UserNamedMutexTest, TryLockTakesAnAbandonedMutex) {
  UserNamedMutex mutex("UNM_try_abandoned");
  UserNamedMutex holder("UNM_try_abandoned");
  std::thread([&] { holder.Lock(); }).join();  // ends holding it
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.IsLocked());
  mutex.Unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = mutex.TryLock();
    mutex.Unlock();
    return got;
  }));
}

TEST(UserNamedMutexTest, WaitAndUnlockWaitsForTheHoldingThread) {
  UserNamedMutex mutex("UNM_wait");
  std::atomic<bool> locked{false};
  std::atomic<bool> unlock{false};
  std::thread holder([&] {
    mutex.Lock();
    locked = true;
    while (!unlock) std::this_thread::yield();
    mutex.Unlock();
  });
  while (!locked) std::this_thread::yield();
  unlock = true;
  EXPECT_FALSE(mutex.WaitAndUnlock(60000));
  holder.join();
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(OnOtherThread([&] {
    bool got = mutex.TryLock();
    mutex.Unlock();
    return got;
  })) << "nothing may stay held";
}

TEST(UserNamedMutexTest, WaitAndUnlockTimingOutLeavesTheHolderItsHold) {
  UserNamedMutex mutex("UNM_wait_timeout");
  std::atomic<bool> locked{false};
  std::atomic<bool> unlock{false};
  std::thread holder([&] {
    mutex.Lock();
    locked = true;
    while (!unlock) std::this_thread::yield();
    mutex.Unlock();
  });
  while (!locked) std::this_thread::yield();
  EXPECT_FALSE(mutex.WaitAndUnlock(10));
  EXPECT_TRUE(mutex.IsLocked());
  unlock = true;
  holder.join();
  // The holder's own Unlock released it.
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(UserNamedMutexTest, WaitAndUnlockOnTheCallersOwnHoldFreesIt) {
  UserNamedMutex mutex("UNM_wait_self");
  EXPECT_FALSE(mutex.WaitAndUnlock(0)) << "not held: nothing to wait for";
  ASSERT_TRUE(mutex.Lock());
  EXPECT_FALSE(mutex.WaitAndUnlock(1000));
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(OnOtherThread([&] {
    UserNamedMutex other("UNM_wait_self");
    return other.TryLock();
  }));
}

}  // namespace
}  // namespace common::sync
