#include "platform/process/process_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/process/process_credentials.h"
#include "tests/testkit/test_root.h"

namespace platform::process {
namespace {

// Pids 10 to 13: a process of another user, one whose program file was
// replaced, one without a program link (a kernel thread) and a zombie.
std::vector<FakeProcess> SampleProcesses() {
  auto plain = MakeFakeProcess(10, "/usr/bin/wrk", "wrk");
  plain.uid = 60000;
  auto zombie = MakeFakeProcess(13, "/bin/sh", "sh");
  zombie.state = 'Z';
  return {plain, MakeFakeProcess(11, "/usr/bin/curl (deleted)", "curl"), MakeFakeProcess(12, "", "kthread"), zombie};
}

// The one-pass read gives what the three separate readers give, process by
// process, so a caller handed these facts sees what it would have read.
TEST(ProcessIdentityTest, AgreesWithTheSeparateReaders) {
  FakeProc proc(testkit::MakeTempDir("proc"));
  for (const auto& p : SampleProcesses()) proc.Add(p);
  proc.Add(MakeFakeProcess(14, "/bin/cat", "cat"));
  std::filesystem::resize_file(proc.folder() / "14" / "status", 0);

  struct Case {
    std::uint32_t pid;
    bool runs;
    const char* executable;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {10, true, "/usr/bin/wrk", 60000u},
      {11, true, "/usr/bin/curl", 1000u},
      {12, true, "", 1000u},
      {13, false, "", std::nullopt},
      {14, true, "/bin/cat", std::nullopt},
      {15, false, "", std::nullopt},  // no such process
      {0, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto identity = ReadProcessIdentity(c.pid);
    ASSERT_EQ(identity.has_value(), c.runs);
    EXPECT_EQ(IsProcessAlive(c.pid), c.runs);
    if (!identity) continue;
    EXPECT_EQ(identity->pid, c.pid);
    EXPECT_EQ(identity->executable, c.executable);
    EXPECT_EQ(identity->executable, ExecutablePath(c.pid));
    EXPECT_EQ(identity->uid, c.uid);
    const auto credentials = ReadProcessCredentials(c.pid);
    EXPECT_EQ(identity->uid.has_value(), credentials.has_value());
    if (credentials) {
      EXPECT_EQ(*identity->uid, credentials->uid);
    }
  }
}

TEST(ProcessIdentityTest, ReadsThisProcess) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto identity = ReadProcessIdentity(pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->executable, ExecutablePath(pid));
  EXPECT_FALSE(identity->executable.empty());
  EXPECT_EQ(identity->uid, static_cast<std::uint32_t>(::geteuid()));
}

// A child that waits for its cue, then (when asked, and only as root) acts
// as another user and runs another program. It tells each step by closing
// a close-on-exec pipe or by ending, never by a delay.
class ChildOnCue {
 public:
  explicit ChildOnCue(bool changeUser) {
    UniqueFd toParent, fromParent;
    EXPECT_TRUE(OpenPipe(m_fromChild, toParent, O_CLOEXEC));
    EXPECT_TRUE(OpenPipe(fromParent, m_toChild, O_CLOEXEC));
    m_pid = fork();
    if (m_pid == 0) {
      CloseInChild(m_fromChild.Get());
      CloseInChild(m_toChild.Get());
      char go;
      if (read(fromParent.Get(), &go, 1) == 1) {
        if (changeUser && geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(1);
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      }
      _exit(1);
    }
  }
  ~ChildOnCue() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  bool started() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

  // Gives the cue and waits until the other program runs.
  bool Exec() {
    char end;
    return write(m_toChild.Get(), "g", 1) == 1 && read(m_fromChild.Get(), &end, 1) == 0;
  }
  // Ends the child and leaves it a zombie until Reap.
  bool Kill() {
    siginfo_t info{};
    return kill(m_pid, SIGKILL) == 0 && waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) == 0;
  }
  bool Reap() {
    m_reaped = waitpid(m_pid, nullptr, 0) == m_pid;
    return m_reaped;
  }

 private:
  UniqueFd m_fromChild, m_toChild;
  pid_t m_pid = -1;
  bool m_reaped = false;
};

// A held process answers for that one process through a change of user and
// exec, and once it has ended (a zombie, then reaped) never again.
TEST(ProcessIdentityTest, AHeldProcessFollowsExecAndEndsWithItsProcess) {
  ChildOnCue child(/*changeUser=*/true);
  ASSERT_TRUE(child.started());
  const auto pid = static_cast<std::uint32_t>(child.pid());
  auto handle = ProcessHandle::Open(pid);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->pid(), pid);

  const auto before = handle->ReadIdentity();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->executable, ExecutablePath(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(before->uid, static_cast<std::uint32_t>(::geteuid()));

  ASSERT_TRUE(child.Exec());
  const auto after = handle->ReadIdentity();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->executable, ExecutablePath(pid));
  EXPECT_NE(after->executable, before->executable);
  // The status is read anew, not the text of the first read.
  EXPECT_EQ(after->uid, ::geteuid() == 0 ? 65534u : static_cast<std::uint32_t>(::geteuid()));

  ASSERT_TRUE(child.Kill());
  EXPECT_FALSE(handle->ReadIdentity()) << "a zombie does not run";
  ASSERT_TRUE(child.Reap());
  EXPECT_FALSE(handle->ReadIdentity());
  char link[64];
  EXPECT_LT(readlinkat(handle->DescriptorFolder(), "0", link, sizeof link), 0);
  int error = 0;
  EXPECT_FALSE(ProcessHandle::Open(testkit::MakeTempDir("empty-proc"), pid, &error));
  EXPECT_EQ(error, ENOENT);
}

// A read that began after a connection's accept serves that connection too
// (the exec after it is not seen), a read asked for since a later moment
// sees the exec, and a process that has ended is never answered for from
// what was read before, a zombie neither, unless the caller saw it run after
// that read.
TEST(ProcessIdentityTest, AReadServesLaterAsksOnlyWhileTheProcessRuns) {
  using Clock = ProcessHandle::Clock;
  ChildOnCue child(/*changeUser=*/false);
  ASSERT_TRUE(child.started());
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const auto handle = ProcessHandle::Open(pid);
  ASSERT_TRUE(handle);
  const Clock::time_point accepted = Clock::now();
  const auto first = handle->ReadIdentitySince(accepted);
  ASSERT_TRUE(first);

  ASSERT_TRUE(child.Exec());
  const auto kept = handle->ReadIdentitySince(accepted);
  ASSERT_TRUE(kept);
  // Only where the kernel gives a pidfd is a read kept; elsewhere every
  // ask reads.
  const bool keeps = kept->executable == first->executable;
  EXPECT_EQ(handle->ReadIdentitySince(Clock::time_point{})->executable, ExecutablePath(pid)) << "the epoch reads";
  EXPECT_EQ(handle->ReadIdentitySince(Clock::now())->executable, ExecutablePath(pid));
  if (keeps) {
    EXPECT_EQ(handle->ReadIdentitySince(accepted)->executable, ExecutablePath(pid)) << "the latest read serves";
  }

  // A look at the process that the caller began after the latest read had
  // ended proves it ran after that read; one begun before it ended does not.
  const Clock::time_point lookBefore = Clock::now();
  ASSERT_TRUE(handle->ReadIdentitySince(lookBefore));
  const Clock::time_point lookAfter = Clock::now();

  ASSERT_TRUE(child.Kill());
  EXPECT_FALSE(handle->ReadIdentitySince(accepted)) << "a zombie does not run";
  EXPECT_FALSE(handle->ReadIdentitySince(accepted, lookBefore)) << "seen running only before the read ended";
  EXPECT_FALSE(handle->ReadIdentitySince(accepted, accepted));
  if (keeps) {
    EXPECT_TRUE(handle->ReadIdentitySince(accepted, lookAfter)) << "the caller saw it run after the read";
  }
  ASSERT_TRUE(child.Reap());
  EXPECT_FALSE(handle->ReadIdentitySince(accepted));
}

// The same facts as the one-pass read by path, over the made-up processes.
TEST(ProcessIdentityTest, AHeldProcessReadsWhatThePathReadGives) {
  FakeProc proc(testkit::MakeTempDir("proc"));
  for (const auto& p : SampleProcesses()) {
    proc.Add(p);
    std::filesystem::create_directory(proc.folder() / std::to_string(p.pid) / "fd");
  }
  for (std::uint32_t pid : {10u, 11u, 12u, 13u}) {
    SCOPED_TRACE(pid);
    const auto handle = ProcessHandle::Open(proc.folder(), pid);
    ASSERT_TRUE(handle);
    const auto held = handle->ReadIdentity();
    const auto read = ReadProcessIdentity(pid);
    ASSERT_EQ(held.has_value(), read.has_value());
    if (!held) continue;
    EXPECT_EQ(held->executable, read->executable);
    EXPECT_EQ(held->uid, read->uid);
  }
  EXPECT_FALSE(ProcessHandle::Open(proc.folder(), 15));
}

}  // namespace
}  // namespace platform::process
