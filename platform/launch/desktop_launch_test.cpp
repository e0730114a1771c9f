#include "platform/launch/desktop_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/launch/launch_throttle.h"
#include "platform/process/testing/fake_proc.h"
#include "tests/testkit/test_root.h"

namespace platform::launch {
namespace {

using std::chrono::milliseconds;

TEST(LaunchThrottle, AllowsOneStartPerUserPerInterval) {
  LaunchThrottle throttle(milliseconds(5000));
  const LaunchThrottle::Clock::time_point t0{};
  const struct {
    std::uint32_t uid;
    milliseconds at;
    bool allowed;
  } steps[] = {
      {1000, milliseconds(0), true},
      {1000, milliseconds(1), false},
      {1001, milliseconds(2), true},  // another user has a throttle of its own
      {1000, milliseconds(4999), false},
      {1000, milliseconds(5000), true},
      {1000, milliseconds(9999), false},
      {1001, milliseconds(5002), true},
  };
  for (const auto& s : steps) EXPECT_EQ(throttle.TryStart(s.uid, t0 + s.at), s.allowed) << s.uid << "@" << s.at.count();
  throttle.Reset();
  EXPECT_TRUE(throttle.TryStart(1000, t0 + milliseconds(10000)));
}

class DesktopLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLaunchThrottleForTesting();
    SetSpawnerForTesting([this](const SpawnRequest& request, std::int32_t* pid) {
      m_spawned.push_back(request);
      if (pid != nullptr) *pid = 4321;
      return LaunchResult::Ok;
    });
  }
  void TearDown() override {
    SetSpawnerForTesting({});
    ResetLaunchThrottleForTesting();
  }

  // A desktop process of `uid` with the environment block `environ`.
  process::FakeProcess Desktop(std::uint32_t pid, std::uint32_t uid) {
    process::FakeProcess p = process::MakeFakeProcess(pid, "/usr/bin/gnome-shell", "gnome-shell");
    p.uid = uid;
    p.gid = uid;
    return p;
  }
  void WriteEnviron(process::FakeProc& proc, std::uint32_t pid, const std::string& block) {
    std::ofstream(proc.folder() / std::to_string(pid) / "environ", std::ios::binary) << block;
  }

  std::vector<SpawnRequest> m_spawned;
};

TEST_F(DesktopLaunchTest, StartsWithTheDesktopsSessionAndThrottlesRetries) {
  const std::uint32_t me = ::geteuid();
  process::FakeProc proc(testkit::MakeTempDir("proc"));
  proc.Add(Desktop(500, me));
  WriteEnviron(proc, 500, std::string("DISPLAY=:1\0LD_PRELOAD=/tmp/x.so\0", 32));
  const auto token = process::AccessToken::OpenForProcess(500, 0);
  ASSERT_TRUE(token);

  std::int32_t pid = 0;
  ASSERT_EQ(LaunchInUserDesktop(*token, "/opt/ks/ksd", &pid), LaunchResult::Ok);
  EXPECT_EQ(pid, 4321);
  ASSERT_EQ(m_spawned.size(), 1u);
  EXPECT_EQ(m_spawned[0].program, "/opt/ks/ksd");
  EXPECT_EQ(m_spawned[0].uid, me);
  const auto& env = m_spawned[0].environment;
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:1"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "LD_PRELOAD=/tmp/x.so"), env.end());

  // However often a caller retries, nothing more starts within the interval.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(LaunchInUserDesktop(*token, "/opt/ks/ksd"), LaunchResult::Throttled);
  EXPECT_EQ(m_spawned.size(), 1u);
}

TEST_F(DesktopLaunchTest, RefusesADesktopThatIsGoneOrChangedHands) {
  const std::uint32_t me = ::geteuid();
  process::FakeProc proc(testkit::MakeTempDir("proc"));
  proc.Add(Desktop(600, me));
  const auto token = process::AccessToken::OpenForProcess(600, 0);
  ASSERT_TRUE(token);

  // No environment to read.
  EXPECT_EQ(LaunchInUserDesktop(*token, "/opt/ks/ksd"), LaunchResult::NoDesktop);
  // The process id now belongs to another user's process.
  proc.Add(Desktop(600, me + 1));
  WriteEnviron(proc, 600, std::string("DISPLAY=:7\0", 11));
  EXPECT_EQ(LaunchInUserDesktop(*token, "/opt/ks/ksd"), LaunchResult::NoDesktop);
  // The process has ended.
  proc.Remove(600);
  EXPECT_EQ(LaunchInUserDesktop(*token, "/opt/ks/ksd"), LaunchResult::NoDesktop);
  EXPECT_TRUE(m_spawned.empty());

  // None of these counted as a start.
  proc.Add(Desktop(600, me));
  WriteEnviron(proc, 600, std::string("DISPLAY=:1\0", 11));
  EXPECT_EQ(LaunchInUserDesktop(*token, "/opt/ks/ksd"), LaunchResult::Ok);
  EXPECT_EQ(m_spawned.size(), 1u);
}

// The browser for a link the client was asked to open: started as the user
// who asked, in her session, with no group of the suite, and only for web
// addresses; no throttle, so two links in a row both open.
TEST_F(DesktopLaunchTest, OpensOnlyWebAddressesAsTheUserWithoutExtraGroups) {
  const std::uint32_t me = ::geteuid();
  process::FakeProc proc(testkit::MakeTempDir("proc"));
  proc.Add(Desktop(700, me));
  WriteEnviron(proc, 700, std::string("DISPLAY=:3\0LD_PRELOAD=/tmp/x.so\0", 32));
  SetDesktopOpenerForTesting("/opt/test/opener");
  const struct {
    const char* address;
    LaunchResult result;
  } cases[] = {
      {"http://www.example.org/help", LaunchResult::Ok},
      {"HTTPS://www.example.org/a?b=c&d=e", LaunchResult::Ok},
      {"file:///etc/shadow", LaunchResult::NotPermitted},
      {"javascript:alert(1)", LaunchResult::NotPermitted},
      {"-http://x", LaunchResult::NotPermitted},
      {"http://x/a b", LaunchResult::NotPermitted},
      {"http://x/\n", LaunchResult::NotPermitted},
      {"", LaunchResult::NotPermitted},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(OpenAddressInUserDesktop(me, 700, c.address), c.result);
    if (c.result != LaunchResult::Ok) continue;
    ASSERT_EQ(m_spawned.size(), ++opened);
    const SpawnRequest& request = m_spawned.back();
    EXPECT_EQ(request.program, "/opt/test/opener");
    EXPECT_EQ(request.arguments, (std::vector<std::string>{"/opt/test/opener", c.address}));
    EXPECT_EQ(request.uid, me);
    EXPECT_TRUE(request.extraGroups.empty());
    EXPECT_TRUE(request.descriptors.empty());
    const auto& env = request.environment;
    EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:3"), env.end());
    EXPECT_EQ(std::find(env.begin(), env.end(), "LD_PRELOAD=/tmp/x.so"), env.end());
  }
  EXPECT_EQ(OpenAddressInUserDesktop(me, 701, "http://x/"), LaunchResult::NoDesktop);
  EXPECT_EQ(OpenAddressInUserDesktop(me + 1, 700, "http://x/"), LaunchResult::NoDesktop);
  EXPECT_EQ(OpenAddressInUserDesktop(me, 700, "http://" + std::string(kMaxOpenedAddress, 'h')),
            LaunchResult::NotPermitted);
  SetDesktopOpenerForTesting({});
}

}  // namespace
}  // namespace platform::launch
