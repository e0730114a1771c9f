// The configuration tool: its command line as the client reads it, and its
// request, which carries the parent's access code, reaching only the
// member's client. A server of another user, or another program of the
// same user, that took the port gets nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/requests/request_server.h"
#include "client/requests/testing/neutral_handlers.h"
#include "configtool/client_port_connection.h"
#include "configtool/listener_pipe_link.h"
#include "configtool/setup_command.h"
#include "configtool/setup_flow.h"
#include "platform/pipe/pipe_listener.h"
#include "platform/registry/winreg.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace configtool {
namespace {

namespace fs = std::filesystem;

TEST(SetupCommandTest, SwitchesAndTheAccessCodeAsTheCommandLineGivesThem) {
  const struct {
    const wchar_t* line;
    SetupAction action;
    const wchar_t* code;
  } cases[] = {
      {L"-createshortcut", SetupAction::kCreateShortcut, L""},
      {L"-CREATESHORTCUTnow", SetupAction::kCreateShortcut, L""},
      {L"-closewindows", SetupAction::kCloseWindows, L""},
      {L"-CloseWindows please", SetupAction::kCloseWindows, L""},
      {L"-autologin ABCDEFGH", SetupAction::kAutoLogin, L"ABCDEFGH"},
      {L"-autologin ABCDEFGHIJ", SetupAction::kAutoLogin, L"ABCDEFGH"},   // at most eight
      {L"-autologinABCDEFGH", SetupAction::kAutoLogin, L"BCDEFGH"},       // the first is the separator
      {L"-AUTOLOGIN abc", SetupAction::kAutoLogin, L"abc"},
      {L"-autologin", SetupAction::kAutoLogin, L""},
      {L"-autologin ", SetupAction::kAutoLogin, L""},
      {L"", SetupAction::kAdminWindow, L""},
      {L"-whatever", SetupAction::kAdminWindow, L""},
  };
  for (const auto& c : cases) {
    const SetupCommand command = ParseSetupCommand(c.line);
    EXPECT_EQ(command.action, c.action) << platform::text::WideToUtf8(c.line);
    EXPECT_EQ(command.accessCode, c.code) << platform::text::WideToUtf8(c.line);
  }
  EXPECT_EQ(RequestText(ParseSetupCommand(L"")), "0!PX:adminwnd~~!");
  EXPECT_EQ(RequestText(ParseSetupCommand(L"-closewindows")), "0!PX:nownd~~!");
  EXPECT_EQ(RequestText(ParseSetupCommand(L"-autologin ABCDEFGH")), "0!PX:adminwndloginABCDEFGH~~!");
  EXPECT_EQ(RequestText(ParseSetupCommand(L"-autologin")), "0!PX:adminwndlogin~~!");
}

// The member's client as far as the tool asks it.
class RecordingClient final : public client::requests::testing::NeutralHandlers {
 public:
  std::wstring ProcessExtended(const std::wstring& body) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bodies.push_back(body);
    return L"PX:ok";
  }
  std::vector<std::wstring> Bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bodies;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::wstring> m_bodies;
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ClientPortConnection::Options Options(std::uint16_t port, fs::path program) {
  ClientPortConnection::Options options;
  options.port = port;
  options.program = std::move(program);
  options.ensureClient = [] { return true; };
  options.clientRunning = [] { return false; };
  return options;
}

TEST(ClientPortConnectionTest, TheRequestReachesTheClientProgramOnTheUsersPort) {
  RecordingClient handlers;
  client::requests::CRequestServer server(handlers, ::getuid());
  ASSERT_TRUE(server.Start(0));
  ASSERT_NE(server.WaitListening(), 0);
  // This test program stands for the client program.
  ClientPortConnection connection(Options(server.Port(), fs::read_symlink("/proc/self/exe")));
  ASSERT_TRUE(connection.Connect()) << connection.Why();
  connection.Send(RequestText(ParseSetupCommand(L"-autologin ABCDEFGH")), 2048);
  connection.Close();
  EXPECT_EQ(handlers.Bodies(), std::vector<std::wstring>{L"PX:adminwndloginABCDEFGH"});

  // The same server, but the tool expects another program: nothing goes.
  ClientPortConnection other(Options(server.Port(), "/usr/bin/env"));
  EXPECT_FALSE(other.Connect());
  EXPECT_NE(other.Why().find("another program"), std::string::npos) << other.Why();
  server.Stop();
}

TEST(ClientPortConnectionTest, ASquatterOnThePortGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a squatter of another user needs root";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  const std::string squatter =
      "import socket\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "c, _ = s.accept(); c.settimeout(30)\n"
      "data = b''\n"
      "try:\n  data = c.recv(100)\nexcept Exception:\n  pass\n"
      "print('got:' + data.decode(), flush=True)\n";
  const struct {
    const char* what;
    std::uint32_t uid;
    const char* why;
  } cases[] = {
      {"another user", 4242, "another user"},
      {"another program of the same user", 0, "another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path output = testkit::MakeTempDir("squatter") / "out";
    fs::permissions(output.parent_path(), fs::perms::all);
    e2e::Background running(c.uid, {"/usr/bin/python3", "-c", squatter}, {"PATH=/usr/bin:/bin"}, output.string());
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return ReadText(output).find('\n') != std::string::npos || !running.running();
    }));
    const int port = std::atoi(ReadText(output).c_str());
    ASSERT_GT(port, 0) << ReadText(output);
    ClientPortConnection connection(Options(static_cast<std::uint16_t>(port), fs::read_symlink("/proc/self/exe")));
    EXPECT_FALSE(connection.Connect());
    EXPECT_NE(connection.Why().find(c.why), std::string::npos) << connection.Why();
    connection.Send(RequestText(ParseSetupCommand(L"-autologin ABCDEFGH")), 2048);
    EXPECT_EQ(running.WaitForExit(std::chrono::seconds(60)), 0);
    EXPECT_NE(ReadText(output).find("got:\n"), std::string::npos) << ReadText(output);
    EXPECT_EQ(ReadText(output).find("ABCDEFGH"), std::string::npos) << ReadText(output);
  }
}

// Outside provider mode (no value "1") the request goes over the client's
// listener pipe, framed as the client's questions are; without a client or
// without a console session nothing is sent and a box (on standard error
// here) says why: the start failure, or that no session has the console.
// Run as root the tool starts no client at all, and says so. The link
// cannot be made without the bridge.
TEST(SetupFlowTest, WithoutTheSocketFilterTheRequestTakesTheListenerPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a user's listener pipe";
  const std::wstring pipe = ListenerPipeOf(0);
  platform::pipe::PipeListener listener;
  ASSERT_EQ(listener.Listen(pipe), platform::pipe::PipeResult::Ok);
  std::mutex lock;
  std::vector<std::wstring> received;
  std::atomic<bool> stop{false};
  std::thread client([&] {
    while (!stop) {
      platform::pipe::PipeConnection connection;
      if (listener.Accept(connection, 100) != platform::pipe::PipeResult::Ok) continue;
      std::string message;
      if (connection.Receive(message, 10000) != platform::pipe::PipeResult::Ok) continue;
      {
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(platform::text::Utf16LeToWide(message));
      }
      connection.Send(platform::text::WideToUtf16Le(L"1!PX:ok~~!"), 10000);
    }
  });
  constexpr std::uint32_t kMember = 4242;
  const struct {
    const wchar_t* line;
    std::uint32_t caller;
    bool clientStarts;
    bool console;
    const wchar_t* sent;  // null: nothing
    const char* said;     // the box's text, in part; null: no box
  } cases[] = {
      {L"", kMember, true, true, L"1!PX:adminwnd~~!", nullptr},
      {L"-autologin ABCDEFGH", kMember, true, true, L"1!PX:adminwndloginABCDEFGH~~!", nullptr},
      {L"-closewindows", kMember, true, true, L"1!PX:nownd~~!", nullptr},
      {L"-autologin ABCDEFGH", kMember, false, true, nullptr, "could not be started"},
      {L"-autologin ABCDEFGH", kMember, true, false, nullptr, "no session has the screen now"},
      {L"", 0, true, true, nullptr, "no client is started for root"},
      {L"-closewindows", 0, true, true, nullptr, "no client is started for root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.line) + " as " + std::to_string(c.caller));
    ClientPortConnection::Options options = Options(1, "/usr/bin/env");
    bool asked = false;
    options.ensureClient = [&] {
      asked = true;
      return c.clientStarts;
    };
    const bool console = c.console;
    options.listenerPipe = [&]() -> std::optional<std::wstring> {
      if (!console) return std::nullopt;
      return pipe;
    };
    const std::uint32_t caller = c.caller;
    options.callerUid = [caller] { return caller; };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunSetup(ParseSetupCommand(c.line), options), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(asked, c.caller != 0) << "the client is started first, never for root";
    if (c.said == nullptr) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    if (c.said != nullptr && std::string(c.said) != "could not be started") {
      EXPECT_EQ(said.find("reinstall"), std::string::npos) << said;
    }
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(received, c.sent == nullptr ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.sent});
    received.clear();
  }
  stop = true;
  client.join();
  // The tool as root runs it, with nothing put in its place: refused before
  // any client is looked for or started.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunSetup(ParseSetupCommand(L"")), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("no client is started for root"), std::string::npos) << said;
  EXPECT_EQ(RunSetup(ParseSetupCommand(L"-createshortcut")), 0);
}

// "-createshortcut" where the interface language cannot be read (no
// language library): English stays the language, and the English bundle
// that ships (en-US) names the link.
TEST(SetupFlowTest, TheLinkIsMadeWithTheBundleThatShipsWhenTheLanguageCannotBeRead) {
  testkit::TrustTestSigner(KS_TEST_PKI_DIR);
  testkit::InstallSignedLibrary(KS_TOASTBRIDGE_LIBRARY, testkit::TestRoot() / "opt" / "kinshield");
  platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
  const fs::path data = testkit::TestRoot() / "xdg-data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(RunSetup(ParseSetupCommand(L"-createshortcut")), 1);
  std::ifstream link(data / "applications" / "Norvane.Lookward.desktop");
  std::string entry((std::istreambuf_iterator<char>(link)), std::istreambuf_iterator<char>());
  EXPECT_NE(entry.find("Name=Kinshield\n"), std::string::npos) << entry;
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace configtool
