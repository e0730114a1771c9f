// The machine's uid of a process in a user namespace: read only where the
// namespace is the machine's or root's making, never from a member's map
// (which she writes against ids she chose, one level or many).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/base/fd_pair.h"
#include "platform/base/unique_fd.h"
#include "platform/process/machine_ids.h"

namespace platform::process {
namespace {

constexpr std::uint32_t kOverflow = 65534;

TEST(MachineIdsTest, AMapIsReadOnlyWhereTheMachineOrRootMadeIt) {
  struct Case {
    const char* what;
    const char* uidMap;
    std::uint32_t rootFolderOwner;
    std::uint32_t seen;
    std::optional<std::uint32_t> machine;
  };
  const Case cases[] = {
      {"the machine's own namespace", "         0          0 4294967295\n", 0, 1000, 1000u},
      {"root-made, the service's user mapped onto itself", "0 0 1\n998 998 1\n", 0, 998, 998u},
      {"root-made, a member moved", "0 0 1\n5 1001 10\n", 0, 7, 1003u},
      {"root-made, an id it does not map", "0 0 1\n998 998 1\n", 0, 65534, std::nullopt},
      {"a member's (unshare -r): root is not seen", "0 1001 1\n", kOverflow, 0, std::nullopt},
      {"a member's as nobody (--map-user=65534)", "65534 1001 1\n", kOverflow, 65534, std::nullopt},
      {"a member's inside hers, as nobody: the map says root one level up", "65534 0 1\n", kOverflow, 65534,
       std::nullopt},
      {"a member's inside hers, as root", "0 0 1\n", kOverflow, 0, std::nullopt},
      {"root seen as 0 but mapped to another id", "0 5 1\n", 0, 0, std::nullopt},
      {"root seen elsewhere", "5 0 1\n0 1001 1\n", 5, 0, std::nullopt},
      {"the whole range onto another", "0 1 4294967295\n", kOverflow, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::vector<IdExtent>> map = ParseIdMap(c.uidMap);
    ASSERT_TRUE(map);
    const UserNamespaceKind kind = JudgeUserNamespace(*map, c.rootFolderOwner, kOverflow);
    EXPECT_EQ(MachineUidOf(c.seen, *map, kind), c.machine);
  }
  // An overflow uid of 0 would make every namespace's unmapped root look
  // like root.
  EXPECT_EQ(JudgeUserNamespace(*ParseIdMap("0 0 1\n"), 0, 0), UserNamespaceKind::kUnreadable);
}

TEST(MachineIdsTest, AMapThatIsNotThreeNumbersALineIsNone) {
  for (const char* text : {"", "\n", "0 0\n", "0 0 1 2\n", "0 0 0\n", "0 x 1\n", "0 0 4294967296\n", "0 0 1\n\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIdMap(text));
  }
  const std::optional<std::vector<IdExtent>> two = ParseIdMap("  0  0  1\n  1000  1000  1");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].outer, 1000u);
}

// Runs `body` in a forked child; its exit status is the answer.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool WriteOwn(const char* name, const std::string& text) {
  const UniqueFd fd(open((std::string("/proc/self/") + name).c_str(), O_WRONLY | O_CLOEXEC));
  return fd && write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

constexpr int kUnknown = 200;
int Answer() {
  const std::optional<std::uint32_t> uid = OwnMachineUid();
  if (!uid) return kUnknown;
  return *uid == 4321 ? 1 : (*uid == 0 ? 0 : 2);
}

// The live reading: this process's own namespace, a member's (one level and
// nested) and one root made.
TEST(MachineIdsTest, TheLiveReadingFollowsWhoMadeTheNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a member and to make a namespace for her";
  ASSERT_TRUE(InMachineUserNamespace()) << "the tests run in the machine's own user namespace";
  EXPECT_EQ(OwnMachineUid(), 0u);

  const auto asMember = [] {
    if (setresgid(4321, 4321, 4321) != 0 || setresuid(4321, 4321, 4321) != 0) return 250;
    prctl(PR_SET_DUMPABLE, 1);
    return 0;
  };
  EXPECT_EQ(InChild([&] {
              if (asMember() != 0 || unshare(CLONE_NEWUSER) != 0 || !WriteOwn("uid_map", "0 4321 1")) return 251;
              return InMachineUserNamespace() ? 252 : Answer();
            }),
            kUnknown)
      << "unshare -r";
  EXPECT_EQ(InChild([&] {
              // A namespace is made only by one whose uid and gid are mapped.
              if (asMember() != 0 || unshare(CLONE_NEWUSER) != 0 || !WriteOwn("uid_map", "0 4321 1") ||
                  !WriteOwn("setgroups", "deny") || !WriteOwn("gid_map", "0 4321 1")) {
                return 251;
              }
              if (unshare(CLONE_NEWUSER) != 0 || !WriteOwn("uid_map", "65534 0 1")) return 252;
              return Answer();
            }),
            kUnknown)
      << "nested, the inner map naming root";

  // Root writes the map of a child's new namespace from outside: root onto
  // itself and 5 onto the member.
  UniqueFd readyRead, readyWrite, goRead, goWrite;
  ASSERT_TRUE(OpenPipe(readyRead, readyWrite, O_CLOEXEC));
  ASSERT_TRUE(OpenPipe(goRead, goWrite, O_CLOEXEC));
  const pid_t child = fork();
  if (child == 0) {
    char byte = 0;
    const bool made = unshare(CLONE_NEWUSER) == 0;
    if (write(readyWrite.Get(), &byte, 1) != 1 || read(goRead.Get(), &byte, 1) != 1 || !made) _exit(251);
    if (setresuid(5, 5, 5) != 0) _exit(250);
    _exit(Answer());
  }
  char byte = 0;
  ASSERT_EQ(read(readyRead.Get(), &byte, 1), 1);
  {
    const UniqueFd map(open(("/proc/" + std::to_string(child) + "/uid_map").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string text = "0 0 1\n5 4321 1\n";
    EXPECT_EQ(write(map.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size())) << std::strerror(errno);
  }
  ASSERT_EQ(write(goWrite.Get(), &byte, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "root-made: the member's machine uid";
}

}  // namespace
}  // namespace platform::process
