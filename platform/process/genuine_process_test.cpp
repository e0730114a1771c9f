#include "platform/process/genuine_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/process/client_record.h"
#include "platform/process/genuine_client_cache.h"
#include "platform/process/process_list.h"
#include "tests/testkit/test_root.h"

namespace platform::process {
namespace {

constexpr std::uint32_t kNobody = 65534;

struct ChildSetup {
  bool dumpable = false;
  // A file of the user's own mapped as code, as a preloaded library is.
  std::string foreignCode;
  // Another process keeps a copy of the socket (a child that stayed).
  bool shareSocket = false;
};

// A process of this program run as nobody, set up as asked, that waits
// until the test ends it. It holds one end of a socket pair.
class Child {
 public:
  explicit Child(const ChildSetup& setup) {
    UniqueFd readyRead, readyWrite;
    EXPECT_TRUE(OpenPipe(readyRead, readyWrite));
    UniqueFd theirs;
    EXPECT_TRUE(OpenSocketPair(m_ours, theirs));
    m_theirsNumber = theirs.Get();
    EXPECT_TRUE(OpenPipe(m_holdRead, m_holdWrite));
    m_pid = fork();
    if (m_pid == 0) {
      CloseInChild(readyRead.Get());
      CloseInChild(m_holdWrite.Get());
      CloseInChild(m_ours.Get());
      // Opened first: the test's root folder is closed to nobody.
      const int code = setup.foreignCode.empty() ? -1 : open(setup.foreignCode.c_str(), O_RDONLY);
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(1);
      if (prctl(PR_SET_DUMPABLE, setup.dumpable ? 1 : 0) != 0) _exit(1);
      if (!setup.foreignCode.empty() &&
          (code < 0 || mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, code, 0) == MAP_FAILED)) {
        _exit(1);
      }
      if (setup.shareSocket && fork() == 0) {
        char wait;
        (void)read(m_holdRead.Get(), &wait, 1);
        _exit(0);
      }
      (void)write(readyWrite.Get(), "r", 1);
      char wait;
      (void)read(m_holdRead.Get(), &wait, 1);
      _exit(0);
    }
    readyWrite.Reset();
    m_holdRead.Reset();
    theirs.Reset();
    char got = 0;
    EXPECT_EQ(read(readyRead.Get(), &got, 1), 1) << "the child could not be set up";
    readyRead.Reset();
  }
  ~Child() {
    m_holdWrite.Reset();  // the child ends once this is closed
    m_ours.Reset();
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }

  pid_t pid() const { return m_pid; }
  // The inode of the child's end of the socket pair.
  std::uint64_t SocketInode() const {
    struct stat st {};
    const std::string end = "/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(m_theirsNumber);
    return stat(end.c_str(), &st) == 0 ? st.st_ino : 0;
  }

 private:
  pid_t m_pid = -1;
  UniqueFd m_ours;  // our end of the socket pair
  int m_theirsNumber = -1;  // the child's end, by its number in the child
  // The child waits on the read end until the write end closes.
  UniqueFd m_holdRead;
  UniqueFd m_holdWrite;
};

ChildSetup Dumpable() {
  ChildSetup setup;
  setup.dumpable = true;
  return setup;
}

ChildSetup WithCodeFrom(const std::string& file) {
  ChildSetup setup;
  setup.foreignCode = file;
  return setup;
}

ChildSetup SharingItsSocket() {
  ChildSetup setup;
  setup.shareSocket = true;
  return setup;
}

GenuineRequirements RequirementsFor(const Child& child, const ProcessHandle& handle) {
  GenuineRequirements requirements;
  requirements.uid = kNobody;
  requirements.program = ExecutablePath(static_cast<std::uint32_t>(getpid()));
  requirements.startTime = handle.StartTime();
  requirements.socketInode = child.SocketInode();
  return requirements;
}

// A file of nobody's own, as a library in the user's home is.
std::string ForeignFile() {
  const std::filesystem::path folder = testkit::MakeTempDir("foreign");
  const std::filesystem::path file = folder / "libmine.so";
  std::ofstream(file) << std::string(4096, '\x90');
  EXPECT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  chmod(folder.c_str(), 0755);
  return file.string();
}

TEST(GenuineProcessTest, JudgesEachFactOfTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  struct Case {
    const char* name;
    ChildSetup setup;
    void (*change)(GenuineRequirements&);
    GenuineVerdict expected;
  };
  const std::string foreign = ForeignFile();
  const Case cases[] = {
      {"the process as started", {}, [](GenuineRequirements&) {}, GenuineVerdict::kGenuine},
      {"another process with that pid", {},
       [](GenuineRequirements& r) { *r.startTime += 1; }, GenuineVerdict::kNotStartedBySuite},
      {"another user", {}, [](GenuineRequirements& r) { r.uid = kNobody - 1; }, GenuineVerdict::kWrongUser},
      {"another program", {}, [](GenuineRequirements& r) { r.program = "/usr/bin/true"; },
       GenuineVerdict::kWrongProgram},
      {"dumpable", Dumpable(), [](GenuineRequirements&) {}, GenuineVerdict::kDumpable},
      {"a library of the user's own", WithCodeFrom(foreign), [](GenuineRequirements&) {},
       GenuineVerdict::kForeignCode},
      {"a second holder of its socket", SharingItsSocket(), [](GenuineRequirements&) {},
       GenuineVerdict::kSocketShared},
      {"a socket it does not hold", {}, [](GenuineRequirements& r) { r.socketInode += 1000000; },
       GenuineVerdict::kSocketShared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.setup);
    const auto handle = ProcessHandle::Open(static_cast<std::uint32_t>(child.pid()));
    ASSERT_TRUE(handle);
    GenuineRequirements requirements = RequirementsFor(child, *handle);
    ASSERT_TRUE(requirements.startTime);
    ASSERT_NE(requirements.socketInode, 0u);
    c.change(requirements);
    EXPECT_EQ(CheckGenuineProcess(*handle, requirements), c.expected)
        << GenuineVerdictName(CheckGenuineProcess(*handle, requirements));
  }
}

TEST(GenuineProcessTest, ATracedProcessAndAnEndedOneAreNotGenuine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  std::optional<ProcessHandle> handle;
  GenuineRequirements requirements;
  {
    Child child({});
    handle = ProcessHandle::Open(static_cast<std::uint32_t>(child.pid()));
    ASSERT_TRUE(handle);
    requirements = RequirementsFor(child, *handle);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0);
    EXPECT_EQ(CheckGenuineProcess(*handle, requirements), GenuineVerdict::kTraced);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(child.pid(), nullptr, __WALL), child.pid());
    ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr), 0);
    EXPECT_EQ(CheckGenuineProcess(*handle, requirements), GenuineVerdict::kGenuine);
  }
  EXPECT_EQ(CheckGenuineProcess(*handle, requirements), GenuineVerdict::kGone);
}

TEST(GenuineProcessTest, TheGenuineClientIsTheOneTheRecordNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  Child child({});
  const auto handle = ProcessHandle::Open(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(handle);
  EXPECT_EQ(CheckGenuineClient(*handle, kNobody, 0), GenuineVerdict::kNotStartedBySuite) << "no record";

  ClientRecord record;
  record.pid = static_cast<std::uint32_t>(child.pid());
  record.startTime = *handle->StartTime();
  record.program = ExecutablePath(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(WriteClientRecord(kNobody, record));
  const auto read = ReadClientRecord(kNobody);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, record.pid);
  EXPECT_EQ(read->startTime, record.startTime);
  EXPECT_EQ(read->program, record.program);
  EXPECT_EQ(CheckGenuineClient(*handle, kNobody, child.SocketInode()), GenuineVerdict::kGenuine);

  record.startTime += 1;
  ASSERT_TRUE(WriteClientRecord(kNobody, record));
  EXPECT_EQ(CheckGenuineClient(*handle, kNobody, 0), GenuineVerdict::kNotStartedBySuite);

  // A record others could have written is no record.
  ASSERT_EQ(chmod(ClientRecordFile(kNobody).c_str(), 0666), 0);
  EXPECT_FALSE(ReadClientRecord(kNobody));
  ASSERT_EQ(chmod(ClientRecordFile(kNobody).c_str(), 0644), 0);
  RemoveClientRecord(kNobody, record.pid);
  EXPECT_FALSE(ReadClientRecord(kNobody));
}

// The readers that must not wait (the firewall's signer rule, the
// access-control engine) tell every other process of a user at once and
// keep the verdict of the recorded client until another one is recorded.
TEST(GenuineProcessTest, TheCacheJudgesTheRecordedClientOnceAndNoOtherProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  Child genuine({});
  Child dumpable(Dumpable());
  const auto handle = ProcessHandle::Open(static_cast<std::uint32_t>(genuine.pid()));
  ASSERT_TRUE(handle);
  const auto genuinePid = static_cast<std::uint32_t>(genuine.pid());
  const auto dumpablePid = static_cast<std::uint32_t>(dumpable.pid());

  GenuineClientCache cache;
  EXPECT_EQ(cache.Known(genuinePid, kNobody), false) << "no record";
  EXPECT_FALSE(cache.Judge(genuinePid, kNobody));

  ClientRecord record;
  record.pid = genuinePid;
  record.startTime = *handle->StartTime();
  record.program = ExecutablePath(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(WriteClientRecord(kNobody, record));
  EXPECT_EQ(cache.Known(genuinePid, kNobody), std::nullopt) << "not judged yet";
  EXPECT_EQ(cache.Known(dumpablePid, kNobody), false) << "not the recorded client";
  EXPECT_EQ(cache.Known(genuinePid, 0), false) << "root's processes are root's";
  EXPECT_TRUE(cache.Judge(genuinePid, kNobody));
  EXPECT_EQ(cache.Known(genuinePid, kNobody), true);
  EXPECT_FALSE(cache.Judge(dumpablePid, kNobody));

  // Another client recorded: judged afresh, and found wanting.
  const auto other = ProcessHandle::Open(dumpablePid);
  ASSERT_TRUE(other);
  record.pid = dumpablePid;
  record.startTime = *other->StartTime();
  ASSERT_TRUE(WriteClientRecord(kNobody, record));
  EXPECT_EQ(cache.Known(dumpablePid, kNobody), std::nullopt);
  EXPECT_EQ(cache.Known(genuinePid, kNobody), false);
  EXPECT_FALSE(cache.Judge(dumpablePid, kNobody));
  EXPECT_EQ(cache.Known(dumpablePid, kNobody), false);
  RemoveClientRecord(kNobody, dumpablePid);
}

// A crashed client leaves its record behind, and its pid may go to another
// process of the member's (one that forks until it gets the number): the
// kept verdict ends with the recorded process.
TEST(GenuineProcessTest, AKeptVerdictEndsWithTheRecordedProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  std::optional<Child> client(std::in_place, ChildSetup{});
  const auto pid = static_cast<std::uint32_t>(client->pid());
  const auto handle = ProcessHandle::Open(pid);
  ASSERT_TRUE(handle);
  ClientRecord record;
  record.pid = pid;
  record.startTime = *handle->StartTime();
  record.program = ExecutablePath(static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(WriteClientRecord(kNobody, record));
  GenuineClientCache cache;
  ASSERT_TRUE(cache.Judge(pid, kNobody));
  EXPECT_EQ(cache.Known(pid, kNobody), true);
  client.reset();  // ended and reaped; its record stays
  EXPECT_EQ(cache.Known(pid, kNobody), false);
  EXPECT_FALSE(cache.Judge(pid, kNobody));
  RemoveClientRecord(kNobody, pid);
}

}  // namespace
}  // namespace platform::process
