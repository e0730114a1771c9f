#include "core/service/client/request_port_transport.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/tcp/tcp_stream.h"

namespace core::service {
namespace {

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
    EXPECT_EQ(transport.Ask(L"EM:ACC,kid", answer), c.result);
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
  EXPECT_EQ(none.Ask(L"EM:?", answer), ClientAnswer_NotReached);
  TcpListener closed;
  ASSERT_EQ(closed.Listen(0, 5), 0);
  const std::uint16_t closedPort = closed.Port();
  closed.Close();
  CRequestPortTransport nobody({0, [closedPort] { return closedPort; }, 15000});
  EXPECT_EQ(nobody.Ask(L"EM:?", answer), ClientAnswer_NotReached);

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
  EXPECT_EQ(transport.Ask(L"EM:?", answer), ClientAnswer_NotReached);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace core::service
