#include "platform/service/pid_file_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/folders/known_folders.h"
#include "platform/service/service_manager.h"
#include "platform/service/testing/service_test_support.h"
#include "platform/service/systemd_service.h"
#include "platform/text/codec.h"

namespace platform::service {
namespace {

namespace fs = std::filesystem;

const std::wstring kDaemon = text::Utf8ToWide(KS_TEST_DAEMON);

class PidFileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM"); }
  void TearDown() override {
    for (const char* name : {"ksdemo", "ksstubborn"}) KillServiceDaemon(name, KS_TEST_DAEMON);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM");
  }

  std::unique_ptr<Service> Open(const wchar_t* name) { return OpenServiceManager()->OpenService(name); }

  static DWORD State(Service& service) {
    ServiceStatus status;
    return service.QueryStatus(&status) ? status.currentState : 0;
  }
};

TEST(ServiceNameTest, NamesMustBeUsableAsFileAndKeyNames) {
  for (const wchar_t* good : {L"BkwCore", L"a", L"name with spaces", L"x.y-z_1", L"caf\u00e9"}) {
    EXPECT_TRUE(IsValidServiceName(good)) << good;
  }
  const std::wstring tooLong(kMaxServiceNameChars + 1, L'a');
  for (const std::wstring& bad : {std::wstring(), std::wstring(L"."), std::wstring(L".."), std::wstring(L"a/b"),
                                  std::wstring(L"a\\b"), std::wstring(L"a\nb"), std::wstring(L"a\0b", 3),
                                  std::wstring(1, static_cast<wchar_t>(0xD800)), tooLong}) {
    EXPECT_FALSE(IsValidServiceName(bad));
  }
  EXPECT_TRUE(IsValidServiceName(std::wstring(kMaxServiceNameChars, L'a')));
}

TEST(SystemdStateTest, ActiveStatesMapToServiceStates) {
  struct Case {
    const char* active;
    DWORD state;
  } cases[] = {{"active", SERVICE_RUNNING},         {"reloading", SERVICE_RUNNING},
               {"refreshing", SERVICE_RUNNING},     {"inactive", SERVICE_STOPPED},
               {"failed", SERVICE_STOPPED},         {"activating", SERVICE_START_PENDING},
               {"deactivating", SERVICE_STOP_PENDING}, {"maintenance", 0},
               {"", 0},                             {"Active", 0}};
  for (const auto& c : cases) EXPECT_EQ(ServiceStateOfActiveState(c.active), c.state) << c.active;
}

TEST_F(PidFileServiceTest, ConfigurationNeedsAnAbsoluteProgram) {
  EXPECT_FALSE(ReadServiceProgram(L"ksdemo"));
  EXPECT_FALSE(Open(L"ksdemo"));  // under a scratch root systemd is never asked

  ConfigureService(L"ksdemo", L"sleep");
  EXPECT_FALSE(ReadServiceProgram(L"ksdemo"));

  ConfigureService(L"ksdemo", L"/opt/ks/$HOME/d", {L"-v", L"--port=5"});
  auto program = ReadServiceProgram(L"ksdemo");
  ASSERT_TRUE(program);
  EXPECT_EQ(program->program, "/opt/ks/$HOME/d");  // nothing expanded
  EXPECT_EQ(program->arguments, (std::vector<std::string>{"-v", "--port=5"}));
  EXPECT_FALSE(ReadServiceProgram(L"..\\SYSTEM"));
}

TEST_F(PidFileServiceTest, StartsStopsAndReportsTheDaemon) {
  ConfigureService(L"ksdemo", kDaemon);
  auto service = Open(L"ksdemo");
  ASSERT_TRUE(service);
  EXPECT_EQ(State(*service), SERVICE_STOPPED);
  ServiceStatus status;
  EXPECT_FALSE(service->Stop(&status));
  EXPECT_EQ(status.currentState, SERVICE_STOPPED);

  ASSERT_TRUE(service->Start());
  const std::uint32_t pid = PidInPidFile("ksdemo");
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(State(*service), SERVICE_RUNNING);
  EXPECT_FALSE(service->Start());  // runs already
  EXPECT_EQ(PidInPidFile("ksdemo"), pid);

  // Spawned as a daemon: a session of its own, with the program's path as
  // its first argument.
  std::string stat;
  ASSERT_TRUE(process::ReadProcFile(pid, "stat", &stat));
  EXPECT_EQ(process::ParseStatFields(stat)->session, pid);
  // (A sanitizer's runtime may start the program over once; its arguments
  // are back a moment later.)
  EXPECT_TRUE(WaitForState([&] { return static_cast<DWORD>(process::FirstArgument(pid) == KS_TEST_DAEMON); }, 1));

  ASSERT_TRUE(service->Stop(&status));
  EXPECT_NE(status.currentState, SERVICE_RUNNING);
  EXPECT_TRUE(WaitForState([&] { return State(*service); }, SERVICE_STOPPED));
  EXPECT_TRUE(WaitForState([&] { return static_cast<DWORD>(process::IsProcessAlive(pid)); }, 0));

  // And again after a stop.
  ASSERT_TRUE(service->Start());
  EXPECT_EQ(State(*service), SERVICE_RUNNING);
}

TEST_F(PidFileServiceTest, ADaemonThatIgnoresTheStopStaysStopPending) {
  ConfigureService(L"ksstubborn", kDaemon, {L"--ignore-term"});
  auto service = Open(L"ksstubborn");
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Start());
  // The daemon ignores SIGTERM only once it has run that far.
  const std::uint32_t pid = PidInPidFile("ksstubborn");
  ASSERT_TRUE(WaitUntilTermIgnored(pid));

  ServiceStatus status;
  ASSERT_TRUE(service->Stop(&status));
  EXPECT_EQ(status.currentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(status.waitHint, kPendingWaitHintMs);
  EXPECT_EQ(State(*service), SERVICE_STOP_PENDING);
  EXPECT_TRUE(process::IsProcessAlive(pid));

  ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(WaitForState([&] { return State(*service); }, SERVICE_STOPPED));
}

TEST_F(PidFileServiceTest, APidFileNamingAnotherProgramIsNeverSignalled) {
  ConfigureService(L"ksdemo", kDaemon);
  auto service = Open(L"ksdemo");
  ASSERT_TRUE(service);
  fs::create_directories(folders::SocketFolder());
  struct Case {
    std::string content;
  } cases[] = {{std::to_string(::getpid()) + "\n"}, {"1"}, {"999999999"}, {"garbage"}, {""}, {"-5"}};
  for (const auto& c : cases) {
    std::ofstream(folders::SocketFolder() / "ksdemo.pid") << c.content;
    EXPECT_EQ(State(*service), SERVICE_STOPPED) << c.content;
    ServiceStatus status;
    EXPECT_FALSE(service->Stop(&status)) << c.content;  // this test process is still here
  }
  // A start replaces the stale file.
  ASSERT_TRUE(service->Start());
  EXPECT_NE(PidInPidFile("ksdemo"), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(State(*service), SERVICE_RUNNING);
}

TEST_F(PidFileServiceTest, AProgramThatCannotRunIsNotStarted) {
  ConfigureService(L"ksdemo", L"/nonexistent/ks-daemon");
  auto service = Open(L"ksdemo");
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->Start());
  EXPECT_EQ(State(*service), SERVICE_STOPPED);
}

}  // namespace
}  // namespace platform::service
