// Only the user (or root) may answer the core's questions for that user: a
// program of another user that got its socket onto the user's pipe is never
// asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/service/client/client_test_support.h"
#include "platform/launch/executable_trust.h"
#include "platform/launch/user_spawn.h"
#include "platform/pipe/pipe_name.h"

namespace fs = std::filesystem;

namespace core::service {
namespace {

using testing::ClientTest;

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kVictim = 4242;

fs::path SocketOf(std::uint32_t uid) {
  platform::pipe::PipeAddress address;
  EXPECT_EQ(platform::pipe::ResolvePipeName(testkit::FakeClient::PipeNameOf(uid), address),
            platform::pipe::PipeResult::Ok);
  return address.socketPath;
}

std::size_t QuestionLines(const fs::path& log) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind("question ", 0) == 0 ? 1 : 0;
  return count;
}

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ClientTest, AnotherUsersListenerOnTheUsersPipeIsNeverAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the squatting client must run as uid 65534";
  const fs::path program = KS_FAKECLIENT_PROGRAM;
  if (platform::launch::CheckTrustedExecutable(program, nullptr) != platform::launch::TrustVerdict::Trusted) {
    GTEST_SKIP() << "the fake client program is not in root-owned folders: " << program;
  }

  // nobody may walk down to its own runtime folder and to a log file.
  const fs::path root = testkit::TestRoot();
  const auto rootMode = fs::status(root).permissions();
  const fs::path nobodyFolder = SocketOf(kNobody).parent_path();
  fs::create_directories(nobodyFolder.parent_path());
  for (fs::path p = nobodyFolder.parent_path(); p != root; p = p.parent_path()) {
    fs::permissions(p, fs::perms(p == nobodyFolder.parent_path() ? 0777 : 0711));
  }
  fs::permissions(root, fs::perms(0711));
  const fs::path logDir = testkit::MakeTempDir("squat");
  fs::permissions(logDir.parent_path(), fs::perms(0711));
  fs::permissions(logDir, fs::perms(0777));
  const fs::path log = logDir / "questions.log";

  platform::launch::SpawnRequest request;
  request.program = program;
  request.arguments = {"ksfakeclient", "--uid", std::to_string(kNobody), "--default", "N allowx#",
                       "--log", log.string(), "--exit-after", "30000"};
  request.environment = {"KINSHIELD_ROOT=" + root.string()};
  request.uid = kNobody;
  ASSERT_EQ(platform::launch::SpawnDetachedAsUser(request, nullptr), platform::launch::LaunchResult::Ok);
  ASSERT_TRUE(WaitFor([] { return fs::exists(SocketOf(kNobody)); })) << "the fake client did not come up";

  // nobody's own pipe: it is nobody's to serve, and it answers.
  auto nobodysClient = MakeClient(testkit::FakeClient::SidOf(kNobody));
  std::string reason;
  EXPECT_FALSE(nobodysClient->ShouldBlockSite(1, "http://example.com/", reason));
  EXPECT_EQ(QuestionLines(log), 1u);

  // The same listener moved onto another user's pipe gets no question: the
  // core takes the pipe as missing, and the site stays blocked.
  const fs::path victimSocket = SocketOf(kVictim);
  fs::create_directories(victimSocket.parent_path());
  fs::rename(SocketOf(kNobody), victimSocket);
  auto victimsClient = MakeClient(testkit::FakeClient::SidOf(kVictim));
  reason.clear();
  EXPECT_TRUE(victimsClient->ShouldBlockSite(2, "http://example.com/", reason));
  EXPECT_EQ(reason, "nosapp");
  EXPECT_FALSE(victimsClient->IsEmailFilteringOn());
  EXPECT_EQ(QuestionLines(log), 1u);

  // Put it back and end it.
  fs::rename(victimSocket, SocketOf(kNobody));
  CNamedPipeClient closer(testkit::FakeClient::PipeNameOf(kNobody));
  closer.SetTimeLimits(2000, 1000);
  ASSERT_TRUE(closer.Start());
  closer.Send(L"*SHUTDOWNNOW*");
  closer.Stop();
  fs::permissions(root, rootMode);
}

}  // namespace
}  // namespace core::service
