// The web-service client and our stand-in of the service as programs, with
// nothing bent for the test but the name look-up: the service's real host
// name leads to loopback through this program's own hosts file, the stand-in
// listens on port 443 in the test's network namespace, and the client trusts
// the stand-in's CA through its setting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace e2e {
namespace {

constexpr const wchar_t* kWebServiceSettings = L"Software\\Brackwater\\Settings";
constexpr const char* kWebServiceHost = "services.kinshield.net";

// Waits for the stand-in's "listening" line; false when it ended or never said it.
bool WaitForWebServiceListening(Background& service, const fs::path& output) {
  return testkit::WaitUntil([&] { return ReadFile(output).starts_with("listening ") || !service.running(); }) &&
         ReadFile(output).starts_with("listening ");
}

TEST(WebServiceEndToEnd, AFamilyMemberLogsInAtTheServicesRealNameAndPort) {
  Installation& at = Installation::Get();
  if (!at.skip.empty()) GTEST_SKIP() << at.skip;
  static const std::string hostsError =
      AddLineInPrivate("/etc/hosts", at.root / "hosts", std::string("127.0.0.1 ") + kWebServiceHost);
  ASSERT_EQ(hostsError, "");

  const fs::path folder = testkit::MakeTempDir("webservice");
  const std::vector<std::string> environment{"KINSHIELD_ROOT=" + at.root.string()};
  Background service(0,
                     {KS_STANDIN_PROGRAM, "--db", (folder / "service.sqlite").string(), "--seed", KS_STANDIN_FIXTURE,
                      "--listen", "127.0.0.1:443", "--certs", folder.string(), "--host", kWebServiceHost, "--word",
                      "TwelveLetter", "--log", (folder / "requests.log").string()},
                     environment, (folder / "out").string());
  ASSERT_TRUE(WaitForWebServiceListening(service, folder / "out")) << ReadFile(folder / "out");

  SetText(kWebServiceSettings, L"AppURL", kWebServiceHost);
  SetText(kWebServiceSettings, L"ServiceCAFile", (folder / "ca.pem").string());
  SetText(kWebServiceSettings, L"ServiceWord", "TwelveLetter");
  const RunResult login =
      RunAs(0, {KS_KSWEBAPI_PROGRAM, "login", "user=alice", "password=alice-pass", "appver=1.0"}, environment);
  EXPECT_EQ(login.exitCode, 0) << login.output;
  EXPECT_NE(login.output.find("Login (login): WAPI_Success (0)"), std::string::npos) << login.output;
  EXPECT_NE(login.output.find("  username: alice\n"), std::string::npos) << login.output;
  EXPECT_TRUE(ReadFile(folder / "requests.log")
                  .starts_with("command\tlogin\tRUV 1.0\tapplication/x-www-form-urlencoded\t"
                               "original_admin=&user=alice&password=alice%2Dpass&sid="));

  // Without the CA setting the same service is not trusted.
  SetText(kWebServiceSettings, L"ServiceCAFile", "");
  const RunResult untrusted =
      RunAs(0, {KS_KSWEBAPI_PROGRAM, "login", "user=alice", "password=alice-pass", "appver=1.0"}, environment);
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_NE(untrusted.output.find("WAPI_Fail_EmptyReply"), std::string::npos) << untrusted.output;
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
}  // namespace e2e
