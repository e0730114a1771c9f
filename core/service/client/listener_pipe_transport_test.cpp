#include "core/service/client/listener_pipe_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/protocol/client_protocol.h"
#include "core/service/client/answer_wait.h"
#include "core/service/client/testing/client_test_support.h"
#include "platform/pipe/pipe_serve_loop.h"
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
         const auto [result, bytes] = WaitForAnswer<ClientAnswerResult, std::string>(
             [&t](AskedFrom from, ClientAnswerBytesCallback done) {
               t.Ask(ClientQuestions({L"PX:getclientstate"}, done), from);
             });
         return result == ClientAnswer_Answered ? platform::text::Utf16LeToWide(bytes) : L"<none>";
       }},
      {"no wait", L"AM:12",
       [&](CListenerPipeTransport& t) {
         return waitBytes([&](ClientAnswerBytesCallback done) { t.Ask(ClientQuestions({L"AM:12"}, done), AskedFrom{}); });
       }},
      {"pieces", L"AB:80,caf\u00E9",
       [&](CListenerPipeTransport& t) {
         return waitBytes([&](ClientAnswerBytesCallback done) {
           t.Ask(ClientQuestions({L"AB:", L"80,", L"caf\u00E9"}, done), AskedFrom{});
         });
       }},
      {"ansi pieces", L"7\u00F0caf\u00E9",
       [&](CListenerPipeTransport& t) {
         return waitBytes([&](ClientAnswerBytesCallback done) {
           t.Ask(ClientQuestions({"7\xF0", "caf\xE9"}, done), AskedFrom{});
         });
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
  const auto [result, answer] = WaitForAnswer<ClientAnswerResult, std::string>(
      [&pipe](AskedFrom from, ClientAnswerBytesCallback done) {
        pipe.Ask(ClientQuestions({L"PX:getclientstate"}, done), from);
      });
  EXPECT_EQ(result, ClientAnswer_NotReached);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(program.forgotten.load(), CListenerPipeTransport::kQueryTries * CListenerPipeTransport::kSendRounds);
  pipe.Stop();
}

// The client's server may close a kept connection just as the core writes
// its next question on it (the connection went idle there, or the client
// restarted): the question then gets no byte of an answer. It is asked
// again, with its id, on a new connection, and answered; so are both
// questions of a pair written together on such a connection, and a
// question after the client's server restarted.
TEST_F(ClientTest, AQuestionOnAKeptConnectionTheClientClosedIsAskedAgainAndAnswered) {
  using platform::pipe::PipeServeLoop;
  struct Seen {
    std::uint64_t connection;
    std::wstring id;
    std::wstring body;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  std::set<std::uint64_t> answeredOn;  // connections that carried an answer: kept ones
  int dropsLeft = 0;                   // kept connections to close at their next question
  std::unique_ptr<PipeServeLoop> server;
  const auto serve = [&] {
    server = std::make_unique<PipeServeLoop>();
    server->SetKeepConnections(true);
    PipeServeLoop* const serving = server.get();
    return server->Start(FakeClient::PipeNameOf(m_uid), [&, serving](PipeServeLoop::Request r) {
      common::protocol::ClientRequest parsed;
      common::protocol::ParseClientRequest(platform::text::Utf16LeToWide(r.message), parsed);
      bool drop = false;
      {
        std::lock_guard guard(lock);
        seen.push_back({r.connection, parsed.id, parsed.body});
        drop = answeredOn.count(r.connection) != 0 && dropsLeft > 0;
        if (drop) {
          --dropsLeft;
        } else {
          answeredOn.insert(r.connection);
        }
      }
      if (drop) {
        serving->Close(r.id);
      } else {
        serving->Answer(r.id, platform::text::WideToUtf16Le(common::protocol::FormatReply(L"Y", parsed.id)));
      }
      return true;
    });
  };
  ASSERT_EQ(serve(), platform::pipe::PipeResult::Ok);
  StubProgram program(true);
  CListenerPipeTransport pipe(FakeClient::PipeNameOf(m_uid), program);
  pipe.SetTimeLimits(30000, 1000);
  ASSERT_TRUE(pipe.Start());
  const auto ask = [&](const wchar_t* body) {
    std::promise<ClientAnswerResult> got;
    pipe.Ask(ClientQuestions({body}, [&](ClientAnswerResult result, std::string) { got.set_value(result); }),
             AskedFrom{});
    return got.get_future().get();
  };
  // The ids `body` came with, in order, and on which connections.
  const auto asked = [&](const wchar_t* body) {
    std::vector<Seen> found;
    std::lock_guard guard(lock);
    for (const Seen& s : seen) {
      if (s.body == body) found.push_back(s);
    }
    return found;
  };

  EXPECT_EQ(ask(L"AM:1"), ClientAnswer_Answered);
  {
    std::lock_guard guard(lock);
    dropsLeft = 1;
  }
  EXPECT_EQ(ask(L"AM:2"), ClientAnswer_Answered);
  const std::vector<Seen> second = asked(L"AM:2");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].connection, asked(L"AM:1").at(0).connection) << "first written on the kept connection";
  EXPECT_NE(second[1].connection, second[0].connection);
  EXPECT_EQ(second[1].id, second[0].id) << "the same question, asked again";

  {
    std::lock_guard guard(lock);
    dropsLeft = 1;
  }
  std::promise<ClientAnswerResult> first;
  std::promise<ClientAnswerResult> then;
  pipe.Ask(ClientQuestions::Together(
               {{L"AR:program"}, [&](ClientAnswerResult result, std::string) { first.set_value(result); }},
               {{L"AB:80,program"}, [&](ClientAnswerResult result, std::string) { then.set_value(result); }}),
           AskedFrom{});
  EXPECT_EQ(first.get_future().get(), ClientAnswer_Answered);
  EXPECT_EQ(then.get_future().get(), ClientAnswer_Answered);
  EXPECT_GE(asked(L"AR:program").size(), 2u);

  server->Stop();
  ASSERT_EQ(serve(), platform::pipe::PipeResult::Ok);
  EXPECT_EQ(ask(L"AM:3"), ClientAnswer_Answered);
  pipe.Stop();
  server->Stop();
}

}  // namespace
}  // namespace core::service
