// What an open asks for, told from the opener's system call as /proc shows
// it while the open waits for the engine's answer.
#include "platform/nrvkvga/engine/open_request.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/nrvkvga/kvg_control.h"

namespace platform::kvg {
namespace {

using namespace NrvKvg;

// /proc/<tid>/syscall's text: the number, six arguments, the stack and the
// program counter.
std::string Call(long number, unsigned long long a0, unsigned long long a1, unsigned long long a2) {
  char text[256];
  std::snprintf(text, sizeof text, "%ld 0x%llx 0x%llx 0x%llx 0x0 0x0 0x0 0x7ffd0000 0x7f000000\n", number, a0, a1,
                a2);
  return text;
}

TEST(OpenRequest, TheCallAndItsFlagsTellReadsFromWrites) {
  const unsigned long long atCwd = static_cast<unsigned long long>(AT_FDCWD) & 0xffffffffull;
  const struct {
    const char* what;
    std::string text;
    DWORD operation;
  } cases[] = {
      {"openat for reading", Call(SYS_openat, atCwd, 0x7ffd1000, O_RDONLY | O_CLOEXEC), kOpRead},
      {"openat for reading, creating", Call(SYS_openat, atCwd, 0x7ffd1000, O_RDONLY | O_CREAT), kOpRead},
      {"openat for reading, truncating", Call(SYS_openat, atCwd, 0x7ffd1000, O_RDONLY | O_TRUNC), kOpWrite},
      {"openat for writing", Call(SYS_openat, atCwd, 0x7ffd1000, O_WRONLY | O_APPEND), kOpWrite},
      {"openat for both", Call(SYS_openat, atCwd, 0x7ffd1000, O_RDWR), kOpWrite},
      {"openat with both access bits", Call(SYS_openat, atCwd, 0x7ffd1000, O_ACCMODE), kOpWrite},
      {"open by handle for reading", Call(SYS_open_by_handle_at, 3, 0x7ffd1000, O_RDONLY), kOpRead},
      {"a program started", Call(SYS_execve, 0x7ffd1000, 0x7ffd2000, 0x7ffd3000), kOpExecute},
      {"openat2: its flags lie in memory", Call(SYS_openat2, atCwd, 0x7ffd1000, 0x7ffd2000), kOpWrite},
      {"another call", Call(SYS_read, 3, 0x7ffd1000, 4096), kOpWrite},
      {"no call under way", "-1 0x7ffd0000 0x7f000000\n", kOpWrite},
      {"running", "running\n", kOpWrite},
      {"nothing", "", kOpWrite},
      {"a cut line", std::to_string(SYS_openat) + " 0xffffff9c 0x7ffd1000", kOpWrite},
#ifdef SYS_open
      {"open for reading", Call(SYS_open, 0x7ffd1000, O_RDONLY, 0), kOpRead},
      {"open for writing", Call(SYS_open, 0x7ffd1000, O_WRONLY | O_CREAT | O_TRUNC, 0644), kOpWrite},
#endif
#ifdef SYS_creat
      {"creat", Call(SYS_creat, 0x7ffd1000, 0644, 0), kOpWrite},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(OpenOperationOfSyscall(c.text), c.operation) << c.what;
}

TEST(OpenRequest, AThreadIsFoundInItsProcess) {
  const DWORD self = static_cast<DWORD>(::getpid());
  EXPECT_EQ(ProcessOfThread(static_cast<DWORD>(::gettid())), self);
  EXPECT_EQ(ProcessOfThread(0x7FFFFFF0u), 0u);
  // This thread is in no open now: whatever it does counts as a write.
  EXPECT_EQ(OpenOperationOfThread(static_cast<DWORD>(::gettid())), kOpWrite);
}

}  // namespace
}  // namespace platform::kvg
