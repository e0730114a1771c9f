#include "platform/launch/user_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/process/proc_text.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace fs = std::filesystem;

namespace platform::launch {
namespace {

constexpr std::uint32_t kNobodyUid = 65534;

std::string ReadWhenThere(const fs::path& file) {
  // The program runs on its own; its output appears when it is through.
  testkit::WaitUntil([&] { return fs::exists(file); });
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Restores the test root's mode when the test ends, however it ends.
class OpenRoot {
 public:
  OpenRoot() {
    struct stat st{};
    ::stat(testkit::TestRoot().c_str(), &st);
    m_mode = st.st_mode & 07777;
    ::chmod(testkit::TestRoot().c_str(), 0711);
  }
  ~OpenRoot() { ::chmod(testkit::TestRoot().c_str(), m_mode); }

 private:
  mode_t m_mode = 0700;
};

// The groups of an "id -G" line.
std::multiset<std::string> GroupsOf(const std::string& result) {
  std::istringstream in(result);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("groups=", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    std::multiset<std::string> groups;
    for (std::string word; words >> word;) groups.insert(word);
    return groups;
  }
  return {};
}

TEST(UserSpawn, RunsDetachedAsTheUserWithOnlyWhatItIsGiven) {
  const bool root = ::geteuid() == 0;
  // A group no account of the machine is in, given only to this program.
  constexpr std::uint32_t kExtraGroup = 4242424;
  const std::uint32_t uid = root ? kNobodyUid : ::geteuid();
  OpenRoot open;
  const fs::path out = testkit::MakeTempDir("spawn");
  ::chmod(out.parent_path().c_str(), 0711);
  ::chmod(out.c_str(), 0777);
  // A descriptor without close-on-exec that the program must not inherit.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  UniqueFd high(::dup2(leaked.Get(), 77));
  ASSERT_EQ(high.Get(), 77);

  SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"sh", "-c",
                       "{ id -u; id -g; echo \"groups=$(id -G)\"; echo \"ppid=$PPID\"; echo \"var=$KS_SPAWN_TEST\"; echo \"path=$PATH\";"
                       " echo \"cwd=$(pwd)\"; ls /proc/$$/fd | sed 's/^/fd=/'; cat /proc/$$/stat; } > " +
                           (out / "result.tmp").string() + " 2>&1; mv " + (out / "result.tmp").string() + " " +
                           (out / "result").string()};
  request.environment = {"KS_SPAWN_TEST=given", "PATH=/usr/bin:/bin"};
  request.uid = uid;
  request.extraGroups = {kExtraGroup, kNobodyUid};
  std::int32_t pid = 0;
  ASSERT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::Ok);
  EXPECT_GT(pid, 0);
  leaked.Reset();
  high.Reset();

  const std::string result = ReadWhenThere(out / "result");
  ASSERT_FALSE(result.empty());
  EXPECT_TRUE(HasLine(result, std::to_string(uid))) << result;
  if (root) {
    EXPECT_TRUE(HasLine(result, std::to_string(kNobodyUid))) << result;  // nobody's group
    // Her own groups and the extra one, each once.
    EXPECT_EQ(GroupsOf(result), (std::multiset<std::string>{std::to_string(kNobodyUid), std::to_string(kExtraGroup)}))
        << result;
  } else {
    // A program started as this process's own user keeps this process's
    // groups: none can be added.
    EXPECT_EQ(GroupsOf(result).count(std::to_string(kExtraGroup)), 0u) << result;
  }
  EXPECT_FALSE(HasLine(result, "ppid=" + std::to_string(::getpid()))) << result;
  EXPECT_TRUE(HasLine(result, "var=given")) << result;
  EXPECT_FALSE(HasLine(result, "fd=77")) << result;
  // A session of its own (made by the process that started it and ended, so
  // that it can never take a terminal).
  const std::size_t statAt = result.find(std::to_string(pid) + " (");
  ASSERT_NE(statAt, std::string::npos) << result;
  const auto stat = process::ParseStatFields(result.substr(statAt));
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->session, static_cast<std::uint32_t>(::getsid(0)));
  EXPECT_NE(stat->session, static_cast<std::uint32_t>(pid));
}

TEST(UserSpawn, AProgramWaitingToBeRecordedHoldsNoDescriptorOfTheStarter) {
  // A connection the starter ends while a program waits for its go-ahead:
  // its peer must hear the end then, not when that program's exec closes
  // the copy its fork made.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd peer(pair[1]);

  SpawnRequest request;
  request.program = "/bin/true";
  request.uid = ::geteuid();
  bool heardTheEnd = false;
  request.beforeRun = [&](std::int32_t) {
    ours.Reset();
    pollfd watch{peer.Get(), POLLIN, 0};
    // Bounded only so that a regression fails instead of hanging.
    if (::poll(&watch, 1, 20000) == 1) {
      char byte = 0;
      heardTheEnd = ::recv(peer.Get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    return true;
  };
  std::int32_t pid = 0;
  ASSERT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::Ok);
  EXPECT_TRUE(heardTheEnd);
}

TEST(UserSpawn, RefusesWhatItMayNotStart) {
  const fs::path scratch = testkit::MakeTempDir("refuse");
  fs::permissions(scratch, fs::perms(0777));
  fs::copy_file("/usr/bin/true", scratch / "true");
  fs::permissions(scratch / "true", fs::perms(0755));

  SpawnRequest request;
  request.uid = ::geteuid();
  request.program = scratch / "true";
  std::int32_t pid = -5;
  EXPECT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::UntrustedExecutable);
  request.program = "true";
  EXPECT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::UntrustedExecutable);
  EXPECT_EQ(pid, -5);

  request.program = "/usr/bin/true";
  request.uid = 4294967290u;  // no account
  EXPECT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::NoSuchUser);
  if (::geteuid() != 0) {
    request.uid = ::geteuid() == kNobodyUid ? 0 : kNobodyUid;
    EXPECT_EQ(SpawnDetachedAsUser(request, &pid), LaunchResult::NotPermitted);
  }
  EXPECT_EQ(pid, -5);
}

}  // namespace
}  // namespace platform::launch
