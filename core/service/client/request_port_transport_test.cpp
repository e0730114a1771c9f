#include "core/service/client/request_port_transport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/service/client/client_start.h"
#include "platform/base/unique_fd.h"
#include "platform/launch/executable_trust.h"
#include "platform/launch/user_spawn.h"
#include "platform/pipe/inherited_listener.h"
#include "platform/process/client_record.h"
#include "platform/tcp/tcp_stream.h"
#include "tests/testkit/test_root.h"

namespace fs = std::filesystem;

namespace core::service {
namespace {

constexpr std::uint32_t kMember = 65534;

using platform::tcp::TcpListener;
using platform::tcp::TcpStream;

// A client that answers one question with `reply` (the question's id is
// put where the text says "{id}"), after reading it whole.
std::string Serve(TcpListener& listener, const std::string& reply) {
  TcpStream peer = listener.Accept();
  std::string question;
  char c;
  while (question.find("~~!") == std::string::npos && peer.Receive(&c, 1) == 1) question += c;
  std::string text = reply;
  if (const std::size_t at = text.find("{id}"); at != std::string::npos) {
    text.replace(at, 4, question.substr(0, question.find('!')));
  }
  peer.SendAll(text);
  return question;
}

TEST(RequestPortTransportTest, AsksTheUsersClientAndReadsItsAnswer) {
  // The listener is this test's own: root's, which is believed as it is.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root's listener or the client the core started answers";
  struct Case {
    const char* what;
    std::string reply;
    ClientAnswerResult result;
    std::wstring answer;
  };
  const std::vector<Case> cases = {
      {"answered", "EM:Y!{id}~~!", ClientAnswer_Answered, L"EM:Y!"},
      {"in UTF-8", "EM:N \xC3\xA9!{id}~~!", ClientAnswer_Answered, L"EM:N \u00E9!"},
      {"another question's answer", "EM:Y!999999~~!", ClientAnswer_NoAnswer, L""},
      {"closed without an answer", "EM:Y", ClientAnswer_NoAnswer, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpListener listener;
    ASSERT_EQ(listener.Listen(0, 5), 0);
    const std::uint16_t port = listener.Port();
    CRequestPortTransport transport({static_cast<std::uint32_t>(getuid()), [port] { return port; }, 15000});
    std::string question;
    std::thread client([&] { question = Serve(listener, c.reply); });
    std::wstring answer;
    EXPECT_EQ(transport.Answer(L"EM:ACC,kid", answer), c.result);
    client.join();
    EXPECT_NE(question.find("!EM:ACC,kid~~!"), std::string::npos) << question;
    if (c.result == ClientAnswer_Answered) {
      EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer);
    }
  }
}

TEST(RequestPortTransportTest, NoClientOrSomeoneElsesListenerIsNotReached) {
  // No port in the table, nothing listening.
  CRequestPortTransport none({0, [] { return std::uint16_t{0}; }, 15000});
  std::wstring answer;
  EXPECT_EQ(none.Answer(L"EM:?", answer), ClientAnswer_NotReached);
  TcpListener closed;
  ASSERT_EQ(closed.Listen(0, 5), 0);
  const std::uint16_t closedPort = closed.Port();
  closed.Close();
  CRequestPortTransport nobody({0, [closedPort] { return closedPort; }, 15000});
  EXPECT_EQ(nobody.Answer(L"EM:?", answer), ClientAnswer_NotReached);

  // Another user took the port: the question never goes to her, and her
  // listener sees the connection end without one.
  if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  const pid_t child = fork();
  if (child == 0) {
    if (syscall(SYS_setresgid, 23456, 23456, 23456) != 0 || syscall(SYS_setresuid, 23456, 23456, 23456) != 0) {
      _exit(2);
    }
    TcpListener theirs;
    if (theirs.Listen(0, 5) != 0) _exit(3);
    const std::uint16_t port = theirs.Port();
    if (write(writeEnd.Get(), &port, sizeof port) != sizeof port) _exit(4);
    TcpStream peer = theirs.Accept();
    char c;
    _exit(peer.Receive(&c, 1) == 0 ? 0 : 5);
  }
  writeEnd.Reset();
  std::uint16_t port = 0;
  ASSERT_EQ(read(readEnd.Get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  CRequestPortTransport transport({12345, [port] { return port; }, 15000});
  EXPECT_EQ(transport.Answer(L"EM:?", answer), ClientAnswer_NotReached);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The port a ksfakeclient said it listens on, in its log.
std::uint16_t RequestPortIn(const fs::path& log) {
  std::uint16_t port = 0;
  WaitUntil([&] {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("request-port ", 0) == 0) port = static_cast<std::uint16_t>(std::stoul(line.substr(13)));
    }
    return port != 0;
  });
  return port;
}

// A process of uid 65534 that answers every question on a port of its own
// with "EM:N" (as a member's program would, that says "allowed").
class HerOwnListener {
 public:
  HerOwnListener() {
    int ends[2];
    if (pipe(ends) != 0) return;
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    m_pid = fork();
    if (m_pid == 0) {
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, kMember, kMember, kMember) != 0 ||
          syscall(SYS_setresuid, kMember, kMember, kMember) != 0) {
        _exit(2);
      }
      TcpListener listener;
      if (listener.Listen(0, 5) != 0) _exit(3);
      const std::uint16_t port = listener.Port();
      if (write(writeEnd.Get(), &port, sizeof port) != sizeof port) _exit(4);
      for (;;) Serve(listener, "EM:N!{id}~~!");
    }
    writeEnd.Reset();
    if (read(readEnd.Get(), &m_port, sizeof m_port) != static_cast<ssize_t>(sizeof m_port)) m_port = 0;
  }
  ~HerOwnListener() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  std::uint16_t Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

// Her listener gets an answer taken only when it is the client the core
// started for her: the very process, untouched, holding the connection
// alone. The same program run as hers otherwise, or a program of her own,
// reached nobody, whatever it answers.
TEST(RequestPortTransportTest, OnlyTheClientTheCoreStartedForHerIsBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the listeners must run as uid 65534";
  if (platform::launch::CheckTrustedExecutable(KS_FAKECLIENT_PROGRAM, nullptr) !=
      platform::launch::TrustVerdict::Trusted) {
    GTEST_SKIP() << "the fake client program is not in root-owned folders";
  }
  // uid 65534 may walk down to what it needs under the test's root.
  struct RootOpenToHer {
    RootOpenToHer() : mode(fs::status(testkit::TestRoot()).permissions()) {
      fs::permissions(testkit::TestRoot(), fs::perms(0711));
    }
    ~RootOpenToHer() { fs::permissions(testkit::TestRoot(), mode); }
    fs::perms mode;
  } open;
  const fs::path logDir = testkit::MakeTempDir("request-port");
  fs::permissions(logDir.parent_path(), fs::perms(0711));
  fs::permissions(logDir, fs::perms(0777));
  const std::vector<std::string> environment = {"KINSHIELD_ROOT=" + testkit::TestRoot().string()};
  const auto arguments = [&](const fs::path& log) {
    return std::vector<std::string>{"ksfakeclient", "--uid",    std::to_string(kMember), "--default", "EM:N",
                                    "--log",        log.string(), "--request-port", "0",  "--exit-after", "60000"};
  };

  // The client's own program, run as hers with a listener socket of her
  // pipe as the core hands one, but not the process the core started.
  fs::remove(platform::process::ClientRecordFile(kMember));
  platform::UniqueFd listener = platform::pipe::BindListenerSocket(kMember, nullptr);
  ASSERT_TRUE(listener.Valid());
  platform::launch::SpawnRequest copy;
  copy.program = KS_FAKECLIENT_PROGRAM;
  copy.arguments = arguments(logDir / "copy.log");
  copy.environment = environment;
  copy.environment.push_back("KS_LISTENER_FD=3");
  copy.uid = kMember;
  copy.descriptors = {listener.Get()};
  std::int32_t copyPid = 0;
  ASSERT_EQ(platform::launch::SpawnDetachedAsUser(copy, &copyPid), platform::launch::LaunchResult::Ok);
  listener.Reset();
  const std::uint16_t copyPort = RequestPortIn(logDir / "copy.log");

  // The client the core starts for her.
  std::int32_t clientPid = 0;
  ASSERT_EQ(StartClientProgram(kMember, KS_FAKECLIENT_PROGRAM, arguments(logDir / "client.log"), environment,
                               &clientPid),
            platform::launch::LaunchResult::Ok);
  const std::uint16_t clientPort = RequestPortIn(logDir / "client.log");

  HerOwnListener own;
  ASSERT_NE(copyPort, 0);
  ASSERT_NE(clientPort, 0);
  ASSERT_NE(own.Port(), 0);

  struct Case {
    const char* what;
    std::uint16_t port;
    ClientAnswerResult result;
  };
  const std::vector<Case> cases = {
      {"the client the core started", clientPort, ClientAnswer_Answered},
      {"the client's program started by her", copyPort, ClientAnswer_NotReached},
      {"a program of her own", own.Port(), ClientAnswer_NotReached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = c.port;
    CRequestPortTransport transport({kMember, [port] { return port; }, 15000});
    std::wstring answer = L"as it was";
    EXPECT_EQ(transport.Answer(L"EM:ACC,kid", answer), c.result);
    EXPECT_EQ(answer.rfind(L"EM:N!", 0) == 0, c.result == ClientAnswer_Answered) << answer;
  }
  kill(copyPid, SIGKILL);
  EXPECT_TRUE(platform::process::EndRecordedClient(kMember));
}

}  // namespace
}  // namespace core::service
