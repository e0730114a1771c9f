#include "tests/fakeclient/fake_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_frame.h"
#include "platform/pipe/pipe_name.h"
#include "platform/text/codec.h"

namespace testkit {
namespace {

using platform::pipe::PipeResult;

PipeResult Ask(const FakeClient& client, const std::wstring& message, std::wstring& answer, DWORD timeoutMs = 5000) {
  platform::pipe::TransactOptions options;
  options.timeoutMs = timeoutMs;
  return platform::pipe::TransactPipeText(client.PipeName(), message, answer, options);
}

TEST(FakeClient, AnswersFromItsTableAndRecordsEveryQuestion) {
  FakeClient client(static_cast<std::uint32_t>(::geteuid()));
  client.AnswerExact(L"PX:getclientstate", L"65540");
  client.AnswerPrefix(L"AB:", L"AB:Y");
  client.AnswerRegex(L"\\d+\u00F0http://blocked\\..*", L"Y cat&cat=3,#");
  client.AnswerPrefix(L"EM:", L"EM:Y", AnswerKind::Raw);
  client.AnswerExact(L"PX:empty", L"", AnswerKind::Empty);
  client.AnswerExact(L"PX:close", L"", AnswerKind::NoAnswer);
  client.SetDefault(L"N allowx#");
  ASSERT_EQ(client.Start(), PipeResult::Ok);

  const struct {
    std::wstring message;
    PipeResult result;
    std::wstring answer;
  } cases[] = {
      {L"101!PX:getclientstate~~!", PipeResult::Ok, L"65540!101~~!"},
      {L"102!PX:getclientstate now~~!", PipeResult::Ok, L"N allowx#!102~~!"},  // exact means exact
      {L"103!AB:80,x\u00F0x\u00F01~~!", PipeResult::Ok, L"AB:Y!103~~!"},
      {L"104!7\u00F0http://blocked.example/~~!", PipeResult::Ok, L"Y cat&cat=3,#!104~~!"},
      {L"105!7\u00F0http://fine.example/~~!", PipeResult::Ok, L"N allowx#!105~~!"},
      {L"106!EM:?,~~!", PipeResult::Ok, L"EM:Y"},
      {L"107!PX:empty~~!", PipeResult::Ok, L""},
      {L"108!PX:close~~!", PipeResult::PeerClosed, L""},
      {L"no marks", PipeResult::Ok, L""},  // not the protocol: an empty answer, as the client gives
  };
  for (const auto& c : cases) {
    std::wstring answer = L"stale";
    EXPECT_EQ(Ask(client, c.message, answer), c.result) << c.message;
    EXPECT_EQ(answer, c.answer) << c.message;
  }

  const auto questions = client.Questions();
  ASSERT_EQ(questions.size(), std::size(cases));
  EXPECT_EQ(questions[0].id, L"101");
  EXPECT_EQ(questions[0].body, L"PX:getclientstate");
  EXPECT_TRUE(questions[0].wellFormed);
  EXPECT_EQ(questions[0].askerUid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_FALSE(questions.back().wellFormed);
  EXPECT_EQ(questions.back().message, L"no marks");
}

TEST(FakeClient, HangsUntilStoppedAndEndsOnShutdown) {
  FakeClient client(FakeClient::PipeNameOf(static_cast<std::uint32_t>(::geteuid())));
  client.SetDefault(L"", AnswerKind::Hang);
  ASSERT_EQ(client.Start(), PipeResult::Ok);
  std::wstring answer;
  EXPECT_EQ(Ask(client, L"1!PX:login~~!", answer, 100), PipeResult::TimedOut);
  client.Stop();  // releases the hanging answer
  EXPECT_FALSE(client.IsServing());

  client.SetDefault(L"PX:ok");
  ASSERT_EQ(client.Start(), PipeResult::Ok);
  EXPECT_EQ(Ask(client, L"2!PX:login~~!", answer), PipeResult::Ok);
  EXPECT_EQ(answer, L"PX:ok!2~~!");
  platform::pipe::PipeConnection connection;
  ASSERT_EQ(platform::pipe::ConnectPipe(client.PipeName(), connection), PipeResult::Ok);
  EXPECT_EQ(connection.SendText(L"*SHUTDOWNNOW*", 1000), PipeResult::Ok);
  connection.Close();
  for (int i = 0; i < 200 && client.IsServing(); ++i) client.WaitForQuestions(99, 10);
  EXPECT_FALSE(client.IsServing());
  EXPECT_EQ(client.QuestionCount(), 2u);  // the shutdown is no question
}

TEST(FakeClient, RecordKeepsTheLatestQuestionsAndCountsThemAll) {
  FakeClient client(static_cast<std::uint32_t>(::geteuid()));
  client.SetDefault(L"ok");
  client.SetRecordLimit(3);
  ASSERT_EQ(client.Start(), PipeResult::Ok);
  for (int i = 1; i <= 5; ++i) {
    std::wstring answer;
    ASSERT_EQ(Ask(client, std::to_wstring(i) + L"!PX:q~~!", answer), PipeResult::Ok);
  }
  EXPECT_EQ(client.QuestionCount(), 5u);
  EXPECT_TRUE(client.WaitForQuestions(5, 0));
  const auto questions = client.Questions();
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions.front().id, L"3");
  EXPECT_EQ(questions.back().id, L"5");
}

TEST(FakeClient, AnswersEachConnectionWithoutWaitingForTheOthers) {
  FakeClient client(static_cast<std::uint32_t>(::geteuid()));
  client.AnswerExact(L"PX:hang", L"", AnswerKind::Hang);
  client.AnswerExact(L"PX:late", L"late", AnswerKind::Answer, 600000);
  client.SetDefault(L"ok");
  ASSERT_EQ(client.Start(), PipeResult::Ok);

  // Questions whose answers never come, or come late, asked and left open.
  std::vector<platform::pipe::PipeConnection> open(2);
  ASSERT_EQ(platform::pipe::ConnectPipe(client.PipeName(), open[0]), PipeResult::Ok);
  ASSERT_EQ(open[0].SendText(L"1!PX:hang~~!", 5000), PipeResult::Ok);
  ASSERT_EQ(platform::pipe::ConnectPipe(client.PipeName(), open[1]), PipeResult::Ok);
  ASSERT_EQ(open[1].SendText(L"2!PX:late~~!", 5000), PipeResult::Ok);
  ASSERT_TRUE(client.WaitForQuestions(2, 10000));

  // A question sent in parts is answered once it is whole, beside them.
  platform::pipe::PipeAddress address;
  ASSERT_EQ(platform::pipe::ResolvePipeName(client.PipeName(), address), PipeResult::Ok);
  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = address.socketPath.string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  platform::pipe::PipeConnection parts = platform::pipe::PipeConnection::Adopt(raw, 1 << 20);
  const std::string frame = platform::pipe::EncodeFrame(platform::text::WideToUtf16Le(L"3!PX:now~~!"));
  ASSERT_EQ(::send(raw, frame.data(), 3, MSG_NOSIGNAL), 3);
  std::wstring answer;
  EXPECT_EQ(Ask(client, L"4!PX:also~~!", answer), PipeResult::Ok);
  EXPECT_EQ(answer, L"ok!4~~!");
  ASSERT_EQ(::send(raw, frame.data() + 3, frame.size() - 3, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() - 3));
  EXPECT_EQ(parts.ReceiveText(answer, 5000), PipeResult::Ok);
  EXPECT_EQ(answer, L"ok!3~~!");
  EXPECT_TRUE(client.IsServing());

  client.Stop();  // cuts the late answer short and lets the hanging one go
  EXPECT_EQ(open[0].ReceiveText(answer, 5000), PipeResult::PeerClosed);
  EXPECT_EQ(open[1].ReceiveText(answer, 5000), PipeResult::PeerClosed);
}

}  // namespace
}  // namespace testkit
