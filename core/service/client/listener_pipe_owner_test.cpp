// Only root's own listener or the user's genuine client, which the core
// started and found genuine, may answer the core's questions for a user: a
// program of the user's that got a socket on the user's pipe is never
// asked; the client the core started is asked without another start, until
// it is no longer one to trust.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/protocol/client_protocol.h"
#include "core/service/client/answer_wait.h"
#include "core/service/client/client_start.h"
#include "core/service/client/testing/client_test_support.h"
#include "platform/launch/executable_trust.h"
#include "platform/launch/user_spawn.h"
#include "platform/pipe/inherited_listener.h"
#include "platform/pipe/pipe_name.h"
#include "platform/pipe/pipe_peer_check.h"
#include "platform/process/client_record.h"
#include "tests/testkit/wait_until.h"

namespace fs = std::filesystem;

namespace core::service {
namespace {

using testing::ClientTest;
using InstalledClientTestBase = testing::ClientTest;

constexpr std::uint32_t kNobody = 65534;
std::size_t QuestionLines(const fs::path& log) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind("question ", 0) == 0 ? 1 : 0;
  return count;
}

// nobody may walk down to what it needs under the test's root while the
// test runs.
class OpenRoot {
 public:
  OpenRoot() : m_mode(fs::status(testkit::TestRoot()).permissions()) {
    fs::permissions(testkit::TestRoot(), fs::perms(0711));
  }
  ~OpenRoot() { fs::permissions(testkit::TestRoot(), m_mode); }

 private:
  fs::perms m_mode;
};

bool FakeClientIsTrusted() {
  return platform::launch::CheckTrustedExecutable(KS_FAKECLIENT_PROGRAM, nullptr) ==
         platform::launch::TrustVerdict::Trusted;
}

TEST_F(ClientTest, AListenerTheCoreDidNotFindGenuineIsNeverAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listening client must run as uid 65534";
  if (!FakeClientIsTrusted()) GTEST_SKIP() << "the fake client program is not in root-owned folders";
  OpenRoot open;
  const fs::path logDir = testkit::MakeTempDir("owner");
  fs::permissions(logDir.parent_path(), fs::perms(0711));
  fs::permissions(logDir, fs::perms(0777));
  const fs::path log = logDir / "questions.log";

  // nobody's program on nobody's own pipe, with the very socket the
  // launcher hands over, yet not the client the core started: it is not
  // recorded, and nothing checked it.
  platform::pipe::ForgetListenerServer(kNobody);
  fs::remove(platform::process::ClientRecordFile(kNobody));
  platform::UniqueFd listener = platform::pipe::BindListenerSocket(kNobody, nullptr);
  ASSERT_TRUE(listener.Valid());
  platform::launch::SpawnRequest request;
  request.program = KS_FAKECLIENT_PROGRAM;
  request.arguments = {"ksfakeclient", "--uid", std::to_string(kNobody), "--default", "N allowx#",
                       "--log", log.string(), "--exit-after", "30000"};
  request.environment = {"KINSHIELD_ROOT=" + testkit::TestRoot().string(), "KS_LISTENER_FD=3"};
  request.uid = kNobody;
  request.descriptors = {listener.Get()};
  std::int32_t pid = 0;
  ASSERT_EQ(platform::launch::SpawnDetachedAsUser(request, &pid), platform::launch::LaunchResult::Ok);
  listener.Reset();
  ASSERT_TRUE(testkit::WaitUntil([&] { return fs::exists(log); })) << "the fake client did not come up";

  auto nobodysClient = MakeClient(testkit::FakeClient::SidOf(kNobody));
  const auto [block, reason] = WaitForAnswer<bool, std::string>([&](AskedFrom from, CMyClientInterface::SiteVerdictCallback done) {
    nobodysClient->ShouldBlockSite(1, "http://example.com/", from, std::move(done));
  });
  EXPECT_TRUE(block);
  EXPECT_EQ(reason, "nosapp");
  EXPECT_FALSE(nobodysClient->IsEmailFilteringOn());
  EXPECT_EQ(QuestionLines(log), 0u);
  ::kill(pid, SIGKILL);
}

TEST_F(InstalledClientTestBase, TheClientTheCoreStartedIsAskedWithoutAStartUntilItIsTraced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the client must run as uid 65534";
  if (!FakeClientIsTrusted()) GTEST_SKIP() << "the fake client program is not in root-owned folders";
  OpenRoot open;
  std::ofstream(m_installDir / "ksd") << "";
  platform::pipe::ForgetListenerServer(kNobody);
  std::int32_t pid = 0;
  ASSERT_EQ(StartClientProgram(kNobody, KS_FAKECLIENT_PROGRAM,
                               {"ksfakeclient", "--uid", std::to_string(kNobody), "--default", "65540",
                                "--exit-after", "30000"},
                               {"KINSHIELD_ROOT=" + testkit::TestRoot().string()}, &pid),
            platform::launch::LaunchResult::Ok);
  auto client = MakeClient(testkit::FakeClient::SidOf(kNobody));
  std::wstring answer;
  EXPECT_EQ(WaitForClientAnswer(*client, L"PX:getclientstate", answer), ClientAnswer_Answered);
  EXPECT_TRUE(common::protocol::AnswerStartsWith(answer, L"65540!"));
  EXPECT_EQ(SpawnCount(), 0u);

  // Traced (here by root, as a user would trace a client left dumpable):
  // the client is ended, and nothing answers for the user until another
  // is started (there is no desktop to start one in).
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
  auto later = MakeClient(testkit::FakeClient::SidOf(kNobody));
  EXPECT_FALSE(later->EnsureClientRunning());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, __WALL), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(platform::process::ReadClientRecord(kNobody));
}

}  // namespace
}  // namespace core::service
