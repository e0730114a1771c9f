#include "core/service/client/listener_pipe_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>

#include "common/protocol/client_protocol.h"
#include "core/service/client/testing/client_test_support.h"
#include "platform/text/codec.h"
#include "tests/fakeclient/fake_client.h"

namespace core::service {
namespace {

using testing::ClientTest;
using testkit::FakeClient;

// A client program that runs, or is never found; counts how often it was
// to be looked for again.
class StubProgram final : public CListenerPipeTransport::Program {
 public:
  explicit StubProgram(bool running) : m_running(running) {}
  bool MakeSureRunning() override { return m_running; }
  void ForgetRunning() override { forgotten.fetch_add(1); }
  bool KnownRunning() override { return m_running; }
  bool Running() override { return m_running; }

  std::atomic<int> forgotten{0};

 private:
  const bool m_running;
};

// Every road of the transport frames its question with an id of its own
// through the protocol module, and hands back the client's whole answer
// (reply, "!", that id, "~~!").
TEST_F(ClientTest, TheListenerPipeFramesEveryRoadAlikeAndHandsBackTheWholeAnswer) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"Y");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  StubProgram program(true);
  CListenerPipeTransport pipe(FakeClient::PipeNameOf(m_uid), program);
  pipe.SetTimeLimits(5000, 1000);
  ASSERT_TRUE(pipe.Start());

  using Road = std::function<std::wstring(CListenerPipeTransport&)>;
  const auto waitBytes = [](auto ask) {
    std::promise<std::wstring> got;
    ask([&](ClientAnswerResult result, std::string bytes) {
      got.set_value(result == ClientAnswer_Answered ? platform::text::Utf16LeToWide(bytes) : L"<none>");
    });
    return got.get_future().get();
  };
  struct Case {
    const char* road;
    std::wstring body;
    Road ask;
  };
  const Case cases[] = {
      {"waited", L"PX:getclientstate",
       [](CListenerPipeTransport& t) {
         std::wstring answer;
         return t.Ask(L"PX:getclientstate", answer) == ClientAnswer_Answered ? answer : L"<none>";
       }},
      {"no wait", L"AM:12",
       [](CListenerPipeTransport& t) {
         std::promise<std::wstring> got;
         t.AskAsync(L"AM:12", [&](ClientAnswerResult result, std::wstring answer) {
           got.set_value(result == ClientAnswer_Answered ? answer : L"<none>");
         });
         return got.get_future().get();
       }},
      {"pieces", L"AB:80,caf\u00E9",
       [&](CListenerPipeTransport& t) {
         return waitBytes([&](ClientAnswerBytesCallback done) { t.AskPiecesAsync({L"AB:", L"80,", L"caf\u00E9"}, done); });
       }},
      {"ansi pieces", L"7\u00F0caf\u00E9",
       [&](CListenerPipeTransport& t) {
         return waitBytes([&](ClientAnswerBytesCallback done) { t.AskAnsiAsync({"7\xF0", "caf\xE9"}, done); });
       }},
      {"queued", L"PX:login",
       [](CListenerPipeTransport& t) {
         const PipeClientQueryPtr record = t.Queue(5, L"tag", L"PX:login");
         record->DoneEvent().Wait(INFINITE);
         return record->Status() == PipeClientStatus_Success ? record->Response() : L"<none>";
       }},
  };
  std::set<std::wstring> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    fake.ClearQuestions();
    const std::wstring answer = c.ask(pipe);
    const auto questions = fake.Questions();
    ASSERT_EQ(questions.size(), 1u);
    const auto id = common::protocol::ParseMessageId(questions[0].id);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(questions[0].message, common::protocol::BuildClientRequest(*id, c.body));
    EXPECT_EQ(answer, common::protocol::FormatReply(L"Y", questions[0].id));
    ids.insert(questions[0].id);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
  pipe.Stop();
}

// With no pipe to reach, every try looks for the client again before its
// next round, and the asker hears that the client was not reached.
TEST_F(ClientTest, TheListenerPipeLooksForTheClientBetweenRoundsAndSaysItWasNotReached) {
  StubProgram program(true);
  CListenerPipeTransport pipe(FakeClient::PipeNameOf(m_uid), program);
  pipe.SetTimeLimits(1000, 0);
  ASSERT_TRUE(pipe.Start());
  std::wstring answer = L"kept";
  EXPECT_EQ(pipe.Ask(L"PX:getclientstate", answer), ClientAnswer_NotReached);
  EXPECT_EQ(answer, L"kept");
  EXPECT_EQ(program.forgotten.load(), CListenerPipeTransport::kQueryTries * CListenerPipeTransport::kSendRounds);
  pipe.Stop();
}

}  // namespace
}  // namespace core::service
