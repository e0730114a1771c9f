#include "platform/process/program_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process/process_identity.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

// A program that waits: a copy of sleep, root's when this test is root.
fs::path SleepCopy(const fs::path& folder, const std::string& name, mode_t mode = 0755) {
  const fs::path copy = folder / name;
  fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), mode);
  return copy;
}

// A child that runs `program` (waiting a minute), after binding `over` in
// place of `program` in a user and mount namespace of its own when `over`
// is given: what a member can do with a file of hers, or any program of
// root's, over an installed path.
class ProgramChild {
 public:
  ProgramChild(const fs::path& program, const fs::path& over = {}) {
    m_pid = ::fork();
    if (m_pid != 0) return;
    if (!over.empty()) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
          ::mount(over.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(3);
      }
    }
    ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ~ProgramChild() { End(); }
  void End() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  pid_t pid() const { return m_pid; }

  // The child's exe link once it reads `path` (it has exec'd): the path
  // its namespace shows, which the check must not believe.
  bool ExecedAs(const fs::path& path) const {
    return testkit::WaitUntil(
        [&] {
          std::error_code error;
          return fs::read_symlink("/proc/" + std::to_string(m_pid) + "/exe", error) == path;
        },
        std::chrono::seconds(60));
  }

 private:
  pid_t m_pid = -1;
};

class ProgramFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed program must be root's";
    m_folder = testkit::MakeTempDir("program-file");
    ::chmod(m_folder.c_str(), 0755);
    m_installed = SleepCopy(m_folder, "installed");
  }
  ProgramFileVerdict Judge(const ProgramChild& child, const fs::path& program) {
    const std::optional<ProcessHandle> handle = ProcessHandle::Open(static_cast<std::uint32_t>(child.pid()));
    if (!handle) return ProgramFileVerdict::kUnreadable;
    return CheckProgramFile(*handle, program);
  }

  fs::path m_folder;
  fs::path m_installed;
};

TEST_F(ProgramFileTest, OnlyTheInstalledFileItselfIsTheProgram) {
  const fs::path copy = SleepCopy(m_folder, "copy");
  const fs::path writable = SleepCopy(m_folder, "writable", 0775);
  struct Row {
    const char* what;
    fs::path runs;
    fs::path program;
    ProgramFileVerdict expected;
  };
  const Row rows[] = {
      {"the installed program", m_installed, m_installed, ProgramFileVerdict::kSameFile},
      {"a copy of it elsewhere", copy, m_installed, ProgramFileVerdict::kOtherFile},
      {"a program its group may change", writable, writable, ProgramFileVerdict::kOtherFile},
      {"no program named", m_installed, fs::path(), ProgramFileVerdict::kOtherFile},
      {"a program that is not there", m_installed, m_folder / "missing", ProgramFileVerdict::kOtherFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ProgramChild child(row.runs);
    ASSERT_TRUE(child.ExecedAs(row.runs));
    EXPECT_EQ(Judge(child, row.program), row.expected);
  }
}

// Another root-owned program bound over the installed path in a namespace
// of the process's own: its link reads as the installed path, its file is
// another.
TEST_F(ProgramFileTest, AProgramBoundOverTheInstalledPathIsAnotherFile) {
  const fs::path impostor = SleepCopy(m_folder, "impostor");
  ProgramChild child(m_installed, impostor);
  ASSERT_TRUE(child.ExecedAs(m_installed)) << "user namespaces are needed for this row";
  EXPECT_EQ(Judge(child, m_installed), ProgramFileVerdict::kOtherFile);
}

TEST_F(ProgramFileTest, AProcessThatEndedIsUnreadable) {
  ProgramChild child(m_installed);
  ASSERT_TRUE(child.ExecedAs(m_installed));
  const std::optional<ProcessHandle> handle = ProcessHandle::Open(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(handle);
  child.End();
  EXPECT_EQ(CheckProgramFile(*handle, m_installed), ProgramFileVerdict::kUnreadable);
}

}  // namespace
}  // namespace platform::process
