#include "platform/process/process_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/process/access_token.h"
#include "platform/process/account.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/process/process_credentials.h"
#include "tests/testkit/test_root.h"

namespace platform::process {
namespace {

using namespace std::string_literals;

class FakeProcTest : public ::testing::Test {
 protected:
  FakeProc m_proc{testkit::MakeTempDir("proc")};
};

TEST_F(FakeProcTest, NamesComeFromTheExeLinkThenTheFirstArgumentThenComm) {
  m_proc.Add(MakeFakeProcess(30, "/usr/bin/gnome-shell", "gnome-shell", "gnome-shell\0"s));
  m_proc.Add(MakeFakeProcess(31, "/usr/bin/foo (deleted)", "foo", "foo\0"s));
  m_proc.Add(MakeFakeProcess(32, "", "Xwayland", "/usr/libexec/Xwayland\0:0\0"s));
  m_proc.Add(MakeFakeProcess(33, "", "kworker/0:1"));
  m_proc.Add(MakeFakeProcess(34, "/usr/bin/cinnamon-session", "cinnamon-sessio"));

  EXPECT_EQ(ExecutableName(30), "gnome-shell");
  EXPECT_EQ(ExecutableName(31), "foo");
  EXPECT_EQ(ExecutablePath(31), "/usr/bin/foo");
  EXPECT_EQ(ExecutableName(32), "Xwayland");
  EXPECT_EQ(ExecutableName(33), "kworker/0:1");
  EXPECT_EQ(ExecutableName(34), "cinnamon-session");  // comm is cut to 15 bytes; the link is not
  EXPECT_EQ(ExecutableName(99), "");
  EXPECT_EQ(FirstArgument(32), "/usr/libexec/Xwayland");
}

TEST_F(FakeProcTest, SnapshotIsInPidOrderWithoutZombies) {
  m_proc.Add(MakeFakeProcess(200, "/bin/b", "b"));
  m_proc.Add(MakeFakeProcess(9, "/bin/a", "a"));
  auto zombie = MakeFakeProcess(1000, "/bin/z", "z");
  zombie.state = 'Z';
  m_proc.Add(zombie);
  m_proc.Add(MakeFakeProcess(31, "/bin/c", "c"));
  std::filesystem::create_directories(m_proc.folder() / "self");
  std::filesystem::create_directories(m_proc.folder() / "sys");

  std::vector<ProcessEntry> entries;
  ASSERT_TRUE(TakeProcessSnapshot(&entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pid, 9u);
  EXPECT_EQ(entries[1].pid, 31u);
  EXPECT_EQ(entries[2].pid, 200u);
  EXPECT_EQ(entries[2].exeName, "b");
  EXPECT_FALSE(IsProcessAlive(1000));
  EXPECT_TRUE(IsProcessAlive(9));
  EXPECT_FALSE(IsProcessAlive(0));
}

TEST_F(FakeProcTest, MissingProcessListFailsTheSnapshot) {
  SetProcRootForTesting(m_proc.folder() / "nothing");
  std::vector<ProcessEntry> entries{{1, "x"}};
  EXPECT_FALSE(TakeProcessSnapshot(&entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(FakeProcTest, SessionIsTheAuditSessionWhenSetElseTheUnixSession) {
  auto audited = MakeFakeProcess(40, "/bin/a", "a");
  audited.auditSession = 3;
  m_proc.Add(audited);
  m_proc.Add(MakeFakeProcess(41, "/bin/b", "b"));
  auto zombie = MakeFakeProcess(42, "/bin/c", "c");
  zombie.state = 'Z';
  zombie.unixSession = 41;
  m_proc.Add(zombie);

  EXPECT_EQ(ReadProcessSession(40), (SessionId{SessionId::Kind::kAudit, 3}));
  EXPECT_EQ(ReadProcessSession(41), (SessionId{SessionId::Kind::kUnix, 41}));
  EXPECT_NE(ReadProcessSession(40), (SessionId{SessionId::Kind::kUnix, 3}));
  EXPECT_FALSE(ReadProcessSession(42));
  EXPECT_FALSE(ReadProcessSession(43));
}

TEST_F(FakeProcTest, TokenHoldsTheCredentialsReadAtOpening) {
  auto p = MakeFakeProcess(50, "/bin/a", "a");
  p.uid = 1001;
  p.gid = 100;
  p.groups = {100, 27};
  p.auditSession = 2;
  m_proc.Add(p);
  auto token = AccessToken::OpenForProcess(50, TOKEN_QUERY);
  ASSERT_TRUE(token);
  m_proc.Remove(50);  // the token outlives its process
  EXPECT_EQ(token->uid(), 1001u);
  EXPECT_EQ(token->credentials().gid, 100u);
  EXPECT_EQ(token->credentials().groups, (std::vector<std::uint32_t>{100, 27}));
  EXPECT_EQ(token->credentials().session.number, 2u);
  EXPECT_TRUE(token->Allows(TOKEN_QUERY));
  EXPECT_FALSE(token->Allows(TOKEN_ALL_ACCESS));

  EXPECT_FALSE(AccessToken::OpenForProcess(50, TOKEN_QUERY));
  EXPECT_FALSE(AccessToken::OpenForProcess(0, TOKEN_QUERY));
}

TEST(RealProcTest, FindsThisProcessAndItsCredentials) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::vector<ProcessEntry> entries;
  ASSERT_TRUE(TakeProcessSnapshot(&entries));
  bool found = false;
  for (const auto& entry : entries) {
    if (entry.pid == pid) found = entry.exeName == ExecutablePath(pid).filename().string();
  }
  EXPECT_TRUE(found);
  auto credentials = ReadProcessCredentials(pid);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_EQ(credentials->gid, static_cast<std::uint32_t>(::getegid()));
}

// A folder is in use while a process holds a file inside it open, also
// after the file is removed; a folder whose name only begins the same is
// not.
TEST(RealProcTest, AFolderIsInUseWhileAProcessHoldsAFileInsideOpen) {
  const std::filesystem::path folder = testkit::MakeTempDir("inuse");
  const std::filesystem::path sibling = folder.string() + "-sibling";
  std::filesystem::create_directories(sibling);
  const std::filesystem::path file = folder / "held";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(IsFolderInUse(folder));
  {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(IsFolderInUse(folder));
    std::filesystem::remove(file);
    EXPECT_TRUE(IsFolderInUse(folder)) << "removed, still open";
    EXPECT_FALSE(IsFolderInUse(sibling));
    fd.Reset();
  }
  EXPECT_FALSE(IsFolderInUse(folder));
}

TEST(AccountTest, LocalAccountsAreNamedWithTheComputersName) {
  std::string user;
  std::string domain;
  ASSERT_TRUE(LookupLocalAccount(0, &user, &domain));
  EXPECT_EQ(user, "root");
  EXPECT_EQ(domain, ComputerName());
  EXPECT_FALSE(domain.empty());
  EXPECT_EQ(domain.find('.'), std::string::npos);
  EXPECT_FALSE(LookupLocalAccount(4000000000u, &user, &domain));
}

}  // namespace
}  // namespace platform::process
