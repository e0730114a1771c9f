#include "core/service/client/client_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/client_protocol.h"
#include "core/service/client/answer_wait.h"
#include "core/service/client/testing/client_test_support.h"
#include "platform/process/testing/fake_proc.h"

namespace fs = std::filesystem;

namespace core::service {
namespace {

using testing::ClientTest;
using testing::StubTransport;
using testing::Wide;
using testkit::FakeClient;
using testkit::AnswerKind;

TEST_F(ClientTest, FramesEachQuestionAndHandsBackTheWholeAnswer) {
  FakeClient fake(m_uid);
  fake.AnswerExact(L"PX:getclientstate", L"65540");
  fake.AnswerExact(L"7\u00F0http://caf\u00E9.example/", L"N caf\u00E9#");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();

  std::wstring answer;
  ASSERT_EQ(WaitForClientAnswer(*client, L"PX:getclientstate", answer), ClientAnswer_Answered);
  const auto questions = fake.Questions();
  ASSERT_EQ(questions.size(), 1u);
  // The first question of the process: counter 1.
  const auto id = common::protocol::ParseMessageId(questions[0].id);
  ASSERT_TRUE(id.has_value());
  EXPECT_GE(*id, 100u);
  EXPECT_LE(*id, 198u);
  EXPECT_EQ(questions[0].message, questions[0].id + L"!PX:getclientstate~~!");
  EXPECT_EQ(answer, L"65540!" + questions[0].id + L"~~!");

  // The ANSI form is sent through Windows-1252 and answered with the
  // pipe's bytes.
  const auto [result, bytes] = WaitForAnswer<ClientAnswerResult, std::string>(
      [&](AskedFrom from, ClientAnswerBytesCallback done) {
        client->QueryClient(ClientQuestions({"7\xF0http://", "caf\xE9.example/"}, done), from);
      });
  ASSERT_EQ(result, ClientAnswer_Answered);
  EXPECT_EQ(common::protocol::AnswerAnsiUtf16Le(bytes).substr(0, 7), "N caf\xE9#");
  EXPECT_EQ(fake.Questions()[1].body, L"7\u00F0http://caf\u00E9.example/");
}

TEST_F(ClientTest, TellsWhyNoAnswerCame) {
  struct Case {
    const char* what;
    bool serve;
    AnswerKind behavior;
    ClientAnswerResult result;
    std::size_t questionsSeen;  // how often the client was asked
  };
  const Case cases[] = {
      // Nobody serves the pipe: every try fails to send.
      {"no pipe", false, AnswerKind::Answer, ClientAnswer_NotReached, 0},
      // An empty answer or a hang-up is no answer; each of the four tries asks again, with the same id.
      {"empty answers", true, AnswerKind::Empty, ClientAnswer_NoAnswer, 4},
      {"hang-ups", true, AnswerKind::NoAnswer, ClientAnswer_NoAnswer, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient fake(m_uid);
    fake.SetDefault(L"", c.behavior);
    if (c.serve) {
      ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
    }
    auto client = MakeClient();
    std::wstring answer = L"untouched";
    EXPECT_EQ(WaitForClientAnswer(*client, L"PX:getclientstate", answer), c.result);
    EXPECT_EQ(answer, L"untouched");
    const auto questions = fake.Questions();
    EXPECT_EQ(questions.size(), c.questionsSeen);
    for (const auto& q : questions) EXPECT_EQ(q.id, questions[0].id);
  }
  EXPECT_EQ(SpawnCount(), 0u);  // no client program installed: nothing to start
}

TEST_F(ClientTest, AQuestionThatOutlivesTheWaitIsNotTriedAgain) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"", AnswerKind::Hang);
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient(m_sid, 200);
  std::wstring answer;
  EXPECT_EQ(WaitForClientAnswer(*client, L"PX:login", answer), ClientAnswer_NoAnswer);
  EXPECT_EQ(fake.QuestionCount(), 1u);
  fake.Stop();
}

TEST_F(ClientTest, AsynchronousQuestionsAreQueuedAndServed) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"PX:ok");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  const PipeClientQueryPtr query = client->QueryClientAsync(0x1234567890LL, L"ShowToast", L"PX:showtoast 0");
  ASSERT_TRUE(query);
  EXPECT_FALSE(query->Keep());
  EXPECT_EQ(query->Caller(), L"ShowToast");
  EXPECT_EQ(query->ConnectionId(), 0x1234567890LL);
  ASSERT_EQ(query->DoneEvent().Wait(5000), WAIT_OBJECT_0);
  EXPECT_EQ(query->Status(), PipeClientStatus_Success);
  ASSERT_EQ(fake.QuestionCount(), 1u);
  EXPECT_EQ(fake.Questions()[0].body, L"PX:showtoast 0");
  EXPECT_EQ(query->Response(), L"PX:ok!" + fake.Questions()[0].id + L"~~!");
}

TEST_F(ClientTest, ManyThreadsAskOneUsersClientAtOnce) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"N allowx#");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::vector<std::pair<std::wstring, std::wstring>>> asked(kThreads);  // body, answer
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::wstring body = L"PX:q" + std::to_wstring(t) + L"-" + std::to_wstring(i);
        std::wstring answer;
        if (WaitForClientAnswer(*client, body, answer) == ClientAnswer_Answered) asked[t].emplace_back(body, answer);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Each caller got the answer to its own question: the answer's id is the
  // id the client saw with that body.
  std::map<std::wstring, std::wstring> bodyOfId;
  for (const auto& q : fake.Questions()) bodyOfId[q.id] = q.body;
  EXPECT_EQ(bodyOfId.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& list : asked) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kEach));
    for (const auto& [body, answer] : list) {
      const std::wstring reply(common::protocol::AnswerReply(answer));
      ASSERT_EQ(reply, L"N allowx#");
      const std::wstring id = answer.substr(reply.size() + 1, answer.size() - reply.size() - 4);
      EXPECT_EQ(bodyOfId[id], body);
    }
  }
}

TEST_F(ClientTest, FindsTheInstalledClientProgram) {
  auto client = MakeClient();
  EXPECT_EQ(client->GetClientDir(), Wide(m_installDir));
  EXPECT_EQ(client->GetClientExeName(Wide(m_installDir)), L"");
  EXPECT_EQ(client->GetClientKind(Wide(m_installDir)), ClientKind_None);

  // Folders with the programs as this system names their files.
  const struct {
    const char* file;
    const wchar_t* name;
    int kind;
  } cases[] = {
      {"lookward", L"lookward.exe", ClientKind_Lookward},
      {"ksd", L"ksd.exe", ClientKind_Ksd},
      {"zelvimax", L"zelvimax.exe", ClientKind_Zelvimax},
      {"wagerlock", L"wagerlock.exe", ClientKind_Wagerlock},
  };
  for (const auto& c : cases) {
    const fs::path dir = testkit::MakeTempDir("kind");
    std::ofstream(dir / c.file) << "";
    std::ofstream(dir / "wagerlock") << "";  // found only when nothing before it is
    CClientInterface fresh(m_sid);
    EXPECT_EQ(fresh.GetClientExeName(Wide(dir)), c.name) << c.file;
    EXPECT_EQ(fresh.GetClientKind(Wide(dir)), c.kind) << c.file;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(fresh.GetClientExeName(Wide(dir)), c.name) << "kept once found";
  }
}

TEST_F(ClientTest, SetClientPathSplitsAtTheLastSeparator) {
  const struct {
    std::wstring path;
    std::wstring dir;
    std::wstring name;
    int kind;
  } cases[] = {
      {L"/opt/kinshield/bin/ksd", L"/opt/kinshield/bin/", L"ksd", ClientKind_Ksd},
      {L"/opt/kinshield/bin/", L"/opt/kinshield/bin/", L"", ClientKind_None},
      {L"C:\\Program Files\\Brackwater\\ksd.exe", L"C:\\Program Files\\Brackwater\\", L"ksd.exe", ClientKind_Ksd},
      {L"/x\\lookward.exe", L"/x\\", L"lookward.exe", ClientKind_Lookward},
  };
  for (const auto& c : cases) {
    CClientInterface client(m_sid);
    client.SetClientPath(c.path);
    EXPECT_EQ(client.GetClientDir(), c.dir) << c.path;
    if (!c.name.empty()) {
      EXPECT_EQ(client.GetClientExeName(L"/unused"), c.name) << c.path;
      EXPECT_EQ(client.GetClientKind(L"/unused"), c.kind) << c.path;
    }
  }
  // Without a separator nothing changes.
  CClientInterface client(m_sid);
  client.SetClientPath(L"/opt/a/ksd");
  client.SetClientPath(L"ksd.exe");
  EXPECT_EQ(client.GetClientDir(), L"/opt/a/");
  EXPECT_EQ(client.GetClientExeName(L"/unused"), L"ksd");
  EXPECT_EQ(ClientProgramPath(L"/opt/a/", L"ksd.exe"), L"/opt/a//ksd");
}

TEST_F(ClientTest, SetClientStateForgetsTheAutoLoginAnswer) {
  CClientInterface client(m_sid);
  EXPECT_EQ(client.CachedClientState(), ClientState_Unknown);
  EXPECT_EQ(client.CachedAutoLoginState(), AutoLogin_NotAsked);
  client.SetClientState(ClientState_LoggedIn);
  EXPECT_EQ(client.CachedClientState(), ClientState_LoggedIn);
  client.SetClientState(0);
  EXPECT_EQ(client.CachedClientState(), ClientState_Unknown);
}

// A client program installed in the client folder, and the user's desktop.
// The user is not root (root's own pipe is served by root alone, and no
// client is started for it).
class InstalledClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    m_uid = 65534;
    m_sid = testkit::FakeClient::SidOf(m_uid);
    std::ofstream(m_installDir / "ksd") << "";
    m_proc = std::make_unique<platform::process::FakeProc>(testkit::MakeTempDir("proc"));
  }
  void TearDown() override {
    m_proc.reset();
    ClientTest::TearDown();
  }
  void AddProcess(std::uint32_t pid, const std::string& exe, const std::string& comm) {
    auto p = platform::process::MakeFakeProcess(pid, exe, comm);
    p.uid = m_uid;
    p.gid = m_uid;
    m_proc->Add(p);
    std::ofstream(m_proc->folder() / std::to_string(pid) / "environ", std::ios::binary)
        << std::string("DISPLAY=:0\0", 11);
  }

  std::unique_ptr<platform::process::FakeProc> m_proc;
};

TEST_F(InstalledClientTest, AClientThatDoesNotComeUpIsStartedOnceNotOncePerRetry) {
  AddProcess(300, "/usr/bin/gnome-shell", "gnome-shell");
  auto client = MakeClient();
  std::wstring answer;
  // Four tries of up to five starts each, and the worker's own checks: one start.
  EXPECT_EQ(WaitForClientAnswer(*client, L"PX:getclientstate", answer), ClientAnswer_NotReached);
  EXPECT_EQ(WaitForClientAnswer(*client, L"PX:getclientstate", answer), ClientAnswer_NotReached);
  ASSERT_EQ(SpawnCount(), 1u);
  const auto spawned = Spawned()[0];
  EXPECT_EQ(spawned.program, m_installDir.string() + "/ksd");
  EXPECT_EQ(spawned.uid, m_uid);
  EXPECT_FALSE(client->EnsureClientRunning());
}

TEST_F(InstalledClientTest, WithoutADesktopNothingIsStarted) {
  auto client = MakeClient();
  std::wstring answer;
  EXPECT_EQ(WaitForClientAnswer(*client, L"PX:getclientstate", answer), ClientAnswer_NotReached);
  EXPECT_EQ(SpawnCount(), 0u);
}

// With a transport the transport is the client: each question is asked once,
// whatever it gives is final, and no client program is looked for or
// started, though one is installed, not running, and the desktop is there.
TEST_F(InstalledClientTest, ATransportAnswersWithoutTheProgramOrThePipe) {
  AddProcess(300, "/usr/bin/gnome-shell", "gnome-shell");
  const struct {
    ClientAnswerResult result;
    std::wstring answer;  // starts as "before"
  } cases[] = {{ClientAnswer_Answered, L"65540!7~~!"},
               {ClientAnswer_NotReached, L"before"},
               {ClientAnswer_NoAnswer, L"before"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto transport = std::make_shared<StubTransport>(c.result, L"65540");
    CClientInterface client(m_sid, transport);  // never started: no worker
    std::wstring answer = L"before";
    EXPECT_EQ(WaitForClientAnswer(client, L"PX:getclientstate", answer), c.result);
    EXPECT_EQ(answer, c.answer);
    const auto seen = transport->Questions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, L"PX:getclientstate");
    EXPECT_TRUE(seen[0].waited);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(client.EnsureClientRunning());
  }
  EXPECT_EQ(SpawnCount(), 0u);
}

// A queued question comes back served, its record as the pipe's worker would
// have left it.
TEST_F(ClientTest, ATransportServesAQueuedQuestionAtOnce) {
  const struct {
    ClientAnswerResult result;
    PipeClientStatus status;
    std::wstring response;
  } cases[] = {{ClientAnswer_Answered, PipeClientStatus_Success, L"PX:ok!7~~!"},
               {ClientAnswer_NotReached, PipeClientStatus_NoClientStart, L""},
               {ClientAnswer_NoAnswer, PipeClientStatus_NoReceive, L""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto transport = std::make_shared<StubTransport>(c.result, L"PX:ok");
    CClientInterface client(m_sid, transport);
    const PipeClientQueryPtr query = client.QueryClientAsync(9, L"ShowToast", L"PX:showtoast 0");
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(query->IsDone());
    EXPECT_EQ(query->Status(), c.status);
    EXPECT_EQ(query->Response(), c.response);
    EXPECT_FALSE(query->Keep());
    EXPECT_EQ(query->Caller(), L"ShowToast");
    EXPECT_EQ(query->ConnectionId(), 9);
    EXPECT_EQ(query->Request(), L"PX:showtoast 0");
    const auto seen = transport->Questions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].waited);
  }
}

}  // namespace
}  // namespace core::service
