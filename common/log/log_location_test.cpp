// Where the client's two logs land for a user's process: her own folder,
// whether or not it could add files to the shared one.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/log/debug_log_file.h"
#include "common/log/lw_logger.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "tests/testkit/test_root.h"

namespace common::log {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kNobody = 65534;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child running as nobody (with the group `group` too, when not 0) opens
// both logs the way the client does and writes one line to each; its exit
// code tells which step failed.
int WriteBothLogsAsNobody(gid_t group = 0) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(group == 0 ? 0 : 1, &group) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    {
      LWLogger logger;
      if (!logger.Open(L"userlog")) ::_exit(4);
      if (!logger.Log(8, L"diagnostic from nobody")) ::_exit(5);
    }
    // Not Instance(): this process may have made it before the fork, as root.
    const platform::folders::LogLocation at = DebugLogFile::DefaultLocation();
    DebugLogFile(at.file, at.privateFolder).Status(L"debug from nobody");
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The shared folder as a plain install leaves it (root's alone), and as the
// suite's group may add files to it (the client holds that group): either
// way a member's logs are hers alone, never where another member's client
// reads.
TEST(ClientLogLocation, AUsersLogsLandInItsOwnStateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child must switch to uid 65534";
  const fs::path root = testkit::TestRoot();
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  const fs::path shared = platform::folders::SharedLogFolder();
  fs::create_directories(shared);
  for (fs::path p = shared.parent_path(); p != root; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  const fs::path home = platform::folders::UserHome(kNobody);
  ASSERT_FALSE(home.empty());
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  for (fs::path p = home.parent_path(); p != root; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  // A group id no group uses plays the suite's group.
  constexpr gid_t kGroup = 54320;
  struct Row {
    const char* what;
    mode_t sharedMode;
    gid_t group;
  };
  const Row rows[] = {
      {"the shared folder is root's alone", 0755, 0},
      {"the user's group may add files to the shared folder", 02770, kGroup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), row.sharedMode), 0);
    const fs::path own = platform::folders::UserLogFolder(kNobody);
    std::error_code ignored;
    fs::remove_all(own, ignored);

    ASSERT_EQ(WriteBothLogsAsNobody(row.group), 0);

    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string diagnostic = ReadBytes(own / "userlog.log");
    const std::u16string wanted = u"diagnostic from nobody";
    EXPECT_NE(diagnostic.find(std::string(reinterpret_cast<const char*>(wanted.data()), wanted.size() * 2)),
              std::string::npos);
    EXPECT_NE(ReadBytes(own / "nrvLookwardDEBUG1.log").find("debug from nobody"), std::string::npos);
    EXPECT_FALSE(fs::exists(shared / "userlog.log"));
    EXPECT_FALSE(fs::exists(shared / "nrvLookwardDEBUG1.log"));
  }
}

}  // namespace
}  // namespace common::log
