#include "tests/fakeclient/fake_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/pipe/pipe_client.h"

namespace testkit {
namespace {

using platform::pipe::PipeResult;
using Behavior = FakeClient::Behavior;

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
  client.AnswerPrefix(L"EM:", L"EM:Y", Behavior::Raw);
  client.AnswerExact(L"PX:empty", L"", Behavior::Empty);
  client.AnswerExact(L"PX:close", L"", Behavior::Close);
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
  client.SetDefault(L"", Behavior::Hang);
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

}  // namespace
}  // namespace testkit
