#include "platform/sync/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/testkit/child_process.h"
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

extern char** environ;

namespace platform {
namespace {
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "KS_NAMED_MUTEX_CHILD";

fs::path MutexFolder() { return folders::UserRuntimeFolder(folders::CurrentUid()) / "mutex"; }

// ---- The child side: this test program started again with kChildVariable set.
//
// "hold NAME": takes the mutex, prints "L", then releases it and prints "R"
// when a line arrives on stdin; exits at end of input (still holding it).
// "count NAME FILE N": N times: takes the mutex, increments the number in
// FILE, releases it.

bool ReadByte(char* c) { return read(STDIN_FILENO, c, 1) == 1; }

void WriteText(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

int RunChild(const std::string& command) {
  char verb[16] = {};
  char name[128] = {};
  char file[1024] = {};
  int n = 0;
  if (sscanf(command.c_str(), "%15s %127s %1023s %d", verb, name, file, &n) < 2) return 2;
  std::wstring wideName(name, name + strlen(name));
  NamedMutex mutex(wideName);
  if (!mutex.IsValid()) return 3;
  if (strcmp(verb, "hold") == 0) {
    if (mutex.Wait(INFINITE) != WAIT_OBJECT_0) return 4;
    WriteText("L\n");
    char c;
    while (ReadByte(&c)) {
      if (c == '\n') {
        mutex.Release();
        WriteText("R\n");
      }
    }
    _exit(0);  // ends still holding the mutex unless told otherwise
  }
  if (strcmp(verb, "count") == 0) {
    for (int i = 0; i < n; ++i) {
      DWORD r = mutex.Wait(INFINITE);
      if (r != WAIT_OBJECT_0) return 5;
      UniqueFd fd(open(file, O_RDWR));
      char buf[32] = {};
      ssize_t got = pread(fd.Get(), buf, sizeof buf - 1, 0);
      int value = got > 0 ? atoi(buf) : 0;
      int len = snprintf(buf, sizeof buf, "%d", value + 1);
      if (pwrite(fd.Get(), buf, static_cast<size_t>(len), 0) != len) return 6;
      fd.Reset();
      if (!mutex.Release()) return 7;
    }
    return 0;
  }
  return 2;
}

// Runs before main when this program was started as a child.
[[maybe_unused]] const int kChildRun = [] {
  const char* command = std::getenv(kChildVariable);
  if (command != nullptr) _exit(RunChild(command));
  return 0;
}();

// ---- The parent side.

using Child = testkit::ChildProcess;

// Runs `fn` on another thread and returns its result.
template <typename F>
auto OnOtherThread(F fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(NamedMutexNameTest, EncodesEveryNameToOneHarmlessFileName) {
  struct Case {
    std::wstring name;
    std::string file;
  } cases[] = {
      {L"VESPRO_SessionMutexalice", "VESPRO_SessionMutexalice"},
      {L"", "%"},
      {L".", "%2E"},
      {L"..", "%2E%2E"},
      {L"../x", "%2E%2E%2Fx"},
      {L"a/b", "a%2Fb"},
      {L"a%2Fb", "a%252Fb"},
      {L"Global\\Name", "Global%5CName"},
      {std::wstring(L"a\0b", 3), "a%00b"},
      {L"tab\there", "tab%09here"},
      {L"j\u00f6rg", "j\xC3\xB6rg"},
      {std::wstring(255, L'x'), std::string(255, 'x')},
      {std::wstring(256, L'x'), ""},
      {std::wstring(100, L'/'), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamedMutex::FileNameFor(c.name), c.file) << "name length " << c.name.size();
  }
}

TEST(NamedMutexTest, KeepsItsFileInsideThePrivateFolder) {
  for (const wchar_t* name : {L"plain", L"..", L"../escape", L"", L"/etc/passwd"}) {
    NamedMutex mutex(name);
    ASSERT_TRUE(mutex.IsValid()) << "name length " << wcslen(name);
    struct stat st {};
    fs::path file = MutexFolder() / NamedMutex::FileNameFor(name);
    ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(MutexFolder().parent_path() / "escape"));
  struct stat folder {};
  ASSERT_EQ(lstat(MutexFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST(NamedMutexTest, RefusesSymbolicLinks) {
  fs::path target = testkit::MakeTempDir("mutex-link") / "target";
  {
    NamedMutex ensureFolder(L"unused");
  }
  fs::remove(MutexFolder() / "linked");
  fs::create_symlink(target, MutexFolder() / "linked");
  NamedMutex mutex(L"linked");
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_EQ(mutex.Wait(0), WAIT_FAILED);
  EXPECT_FALSE(mutex.Release());
  EXPECT_FALSE(fs::exists(target));
}

TEST(NamedMutexTest, IsOwnedRecursivelyByOneThread) {
  NamedMutex mutex(L"recursive");
  ASSERT_TRUE(mutex.IsValid());
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);

  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), WAIT_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(30); }), WAIT_TIMEOUT);
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Release(); })) << "only the owner may release";

  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), WAIT_TIMEOUT) << "one hold is left";
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());

  EXPECT_EQ(OnOtherThread([&] {
              DWORD r = mutex.Wait(0);
              mutex.Release();
              return r;
            }),
            WAIT_OBJECT_0);
}

TEST(NamedMutexTest, HandlesOfOneNameShareTheMutexAndNamesAreSeparate) {
  NamedMutex first(L"shared");
  NamedMutex second(L"shared");
  NamedMutex other(L"shared2");
  ASSERT_EQ(first.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(OnOtherThread([&] { return second.Wait(0); }), WAIT_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] {
              DWORD r = other.Wait(0);
              other.Release();
              return r;
            }),
            WAIT_OBJECT_0);
  // The owning thread may release through any handle of the name.
  EXPECT_TRUE(second.Release());
  EXPECT_FALSE(first.Release());
}

TEST(NamedMutexTest, TimedWaitWakesWhenTheOwnerReleases) {
  NamedMutex mutex(L"handover");
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread owner([&] {
    mutex.Wait(INFINITE);
    held = true;
    while (!release) std::this_thread::yield();
    mutex.Release();
  });
  while (!held) std::this_thread::yield();
  release = true;
  EXPECT_EQ(mutex.Wait(60000), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
  owner.join();
}

TEST(NamedMutexTest, ThreadEndingWhileOwningAbandonsIt) {
  NamedMutex mutex(L"abandoned-thread");
  std::thread([&] { ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(mutex.Wait(0), WAIT_ABANDONED);
  // The abandoned wait gave ownership, as an ordinary one does.
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), WAIT_TIMEOUT);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutexTest, ExcludesOtherProcessesUntilReleased) {
  NamedMutex mutex(L"cross-process");
  Child child(kChildVariable, "hold cross-process");
  ASSERT_EQ(child.ReadLine(), "L");
  EXPECT_EQ(mutex.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(mutex.Wait(20), WAIT_TIMEOUT);
  child.SendLine();
  ASSERT_EQ(child.ReadLine(), "R");
  EXPECT_EQ(mutex.Wait(60000), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
  child.Finish();
}

TEST(NamedMutexTest, KilledOwnerProcessAbandonsIt) {
  NamedMutex mutex(L"killed-owner");
  Child child(kChildVariable, "hold killed-owner");
  ASSERT_EQ(child.ReadLine(), "L");
  int status = child.Finish(/*killIt=*/true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(mutex.Wait(INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutexTest, NameNobodyHasOpenStartsAfresh) {
  {
    Child child(kChildVariable, "hold fresh-after-death");
    ASSERT_EQ(child.ReadLine(), "L");
    child.Finish(/*killIt=*/true);
  }
  // The killed owner was the only process that had it open, so (as with a
  // Windows mutex object) the next opener gets a new, unowned mutex.
  NamedMutex mutex(L"fresh-after-death");
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutexTest, ProcessesCreatingOneNameAtOnceStillExclude) {
  // Each child opens a name nobody has used, so they race to create it; if two
  // of them initialised it, or the mutex let two in, increments would be lost.
  fs::path counter = testkit::MakeTempDir("mutex-count") / "counter";
  { std::ofstream(counter.string()); }
  std::string name = counter.parent_path().filename().string();  // unique in this run
  constexpr int kChildren = 4;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>(kChildVariable, "count " + name + " " + counter.string() + " " +
                                               std::to_string(kRounds)));
  }
  for (auto& child : children) {
    int status = child->Finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::ifstream in(counter);
  int total = 0;
  in >> total;
  EXPECT_EQ(total, kChildren * kRounds);
}

TEST(NamedMutexTest, UserNameIsTheLoginName) {
  std::string login = folders::UserName(folders::CurrentUid());
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(CurrentUserName(), std::wstring(login.begin(), login.end()));
}

}  // namespace
}  // namespace platform
