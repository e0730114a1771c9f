#include "common/sync/user_named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

class Child {
 public:
  explicit Child(const std::string& baseName) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + baseName);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void SendLine() { ASSERT_EQ(write(in_, "\n", 1), 1); }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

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
  Child child("UNM_cross");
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
  Child child("UNM_killed");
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
