// The request pipe as its senders meet it: work that asks a user's client
// runs off the serving thread, so one user's client that never answers
// holds up nobody else's request, and each user may have only so many
// requests waiting.
#include "core/service/requests/service_interface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/service/session/testing/session_test_support.h"
#include "platform/pipe/pipe_client.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using platform::pipe::PipeResult;
using testing::kAlice;
using testing::kBob;

const std::wstring kInterfaceAliceSid = UserSidOfUid(kAlice);
const std::wstring kInterfaceBobSid = UserSidOfUid(kBob);
// Long past anything the tests wait for; reached only when they fail.
constexpr DWORD kAnswerLimitMs = 30000;

std::wstring ContentFilterText(const std::wstring& command, const std::wstring& sid, const std::wstring& argument = L"") {
  return L"<content-filter command=\"" + command + L"\" usersid=\"" + sid + L"\" argument1=\"" + argument + L"\"/>";
}

struct Answer {
  PipeResult result = PipeResult::IoError;
  std::wstring text;
};

Answer Ask(const std::wstring& request) {
  platform::pipe::TransactOptions options;
  options.timeoutMs = kAnswerLimitMs;
  Answer answer;
  answer.result = platform::pipe::TransactPipeText(kRequestPipeName, request, answer.text, options);
  return answer;
}

// Holds the questions of one user's client that begin with a prefix until
// the test lets them go, as a client that does not answer.
class HeldQuestions {
 public:
  void Install(CScriptedClientQuestions& client, std::wstring prefix) {
    client.SetQuestionHook([this, prefix = std::move(prefix)](std::wstring_view question) {
      if (question.substr(0, prefix.size()) != prefix) return;
      std::unique_lock lock(m_lock);
      ++m_held;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
    });
  }
  bool WaitForHeld(std::size_t count) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kAnswerLimitMs), [&] { return m_held >= count; });
  }
  void Release() {
    std::lock_guard guard(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::size_t m_held = 0;
  bool m_released = false;
};

class ServiceInterfaceTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The senders are this process: root may act for every user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for the made-up users";
    m_sessions = std::make_shared<CSessionManager>(m_filters.Factory());
    m_sessions->CreateWindowsSession(L"pc\\alice", kInterfaceAliceSid, 1, LogonType_Interactive);
    m_sessions->CreateWindowsSession(L"pc\\bob", kInterfaceBobSid, 2, LogonType_Interactive);
    m_held.Install(*m_filters.ClientOf(kInterfaceAliceSid), L"PX:fetchsearchterms");
    RequestDispatchParts parts;
    parts.sessions = [this] { return m_sessions; };
    m_server = std::make_unique<CServiceInterface>(std::move(parts));
    ASSERT_TRUE(CreateCommunicationPipe(kRequestPipeName, *m_server));
  }
  void TearDown() override {
    m_held.Release();
    for (std::thread& sender : m_senders) sender.join();
    m_server.reset();
    SessionTest::TearDown();
  }

  // Sends `request` from a thread of its own; its answer is there once the
  // sender is joined.
  const Answer& SendAside(const std::wstring& request) {
    Answer& out = m_answers.emplace_back();
    m_senders.emplace_back([request, &out] { out = Ask(request); });
    return out;
  }
  // Waits until the server has taken `count` requests in all.
  bool WaitForTaken(std::size_t count) {
    return testkit::WaitUntil([&] { return m_server->Handled() >= count; });
  }
  std::size_t Refreshes(const std::wstring& sid) {
    return m_filters.ClientOf(sid)->CountAsked(L"PX:fetchsearchterms");
  }

  std::shared_ptr<CSessionManager> m_sessions;
  HeldQuestions m_held;
  std::unique_ptr<CServiceInterface> m_server;
  std::deque<Answer> m_answers;  // stays put while senders write
  std::vector<std::thread> m_senders;
};

TEST_F(ServiceInterfaceTest, AClientThatNeverAnswersHoldsUpNoOtherRequest) {
  const Answer& first = SendAside(ContentFilterText(L"RefreshUserData", kInterfaceAliceSid));
  ASSERT_TRUE(m_held.WaitForHeld(1));

  // Another user's refresh and root's own requests are answered meanwhile.
  const Answer bob = Ask(ContentFilterText(L"RefreshUserData", kInterfaceBobSid));
  EXPECT_EQ(bob.result, PipeResult::Ok);
  EXPECT_EQ(bob.text, L"OK");
  EXPECT_EQ(Refreshes(kInterfaceBobSid), 1u);
  const Answer locale = Ask(ContentFilterText(L"SetLocale", L"S-1-5-18", L"de-DE"));
  EXPECT_EQ(locale.text, L"OK");
  EXPECT_EQ(m_sessions->Locale(), "de-DE");
  EXPECT_EQ(Ask(ContentFilterText(L"RefreshUserData", L"S-1-22-1-5")).text, L"FAIL") << "no such filter";

  // The user's further requests wait for one more refresh, which they all
  // share, up to the bound; past it they are refused at once.
  std::vector<const Answer*> waiting;
  for (std::size_t i = 1; i < CClientWorkQueue::kMaxWaitingPerUser; ++i) {
    waiting.push_back(&SendAside(ContentFilterText(L"RefreshUserData", kInterfaceAliceSid)));
  }
  ASSERT_TRUE(WaitForTaken(4 + waiting.size()));
  const Answer refused = Ask(ContentFilterText(L"RefreshUserData", kInterfaceAliceSid));
  EXPECT_EQ(refused.result, PipeResult::Ok);
  EXPECT_EQ(refused.text, L"FAIL");

  m_held.Release();
  for (std::thread& sender : m_senders) sender.join();
  m_senders.clear();
  EXPECT_EQ(first.text, L"OK");
  for (const Answer* answer : waiting) EXPECT_EQ(answer->text, L"OK");
  EXPECT_EQ(Refreshes(kInterfaceAliceSid), 2u);
}

// At the stop, a request whose work has not started is closed unanswered;
// the work that runs ends and is answered.
TEST_F(ServiceInterfaceTest, TheStopClosesWaitingRequestsAndAnswersRunningWork) {
  const Answer& running = SendAside(ContentFilterText(L"RefreshUserData", kInterfaceAliceSid));
  ASSERT_TRUE(m_held.WaitForHeld(1));
  const Answer& waiting = SendAside(ContentFilterText(L"RefreshUserData", kInterfaceAliceSid));
  ASSERT_TRUE(WaitForTaken(2));
  // The serving thread is not held: it stops at once.
  m_server->CNamedPipeServer::Stop();
  std::thread stoppingWork([this] { m_server.reset(); });
  m_senders[1].join();
  EXPECT_EQ(waiting.result, PipeResult::PeerClosed);
  m_held.Release();
  stoppingWork.join();
  m_senders[0].join();
  m_senders.clear();
  EXPECT_EQ(running.result, PipeResult::Ok);
  EXPECT_EQ(running.text, L"OK");
  EXPECT_EQ(Refreshes(kInterfaceAliceSid), 1u);
}

}  // namespace
}  // namespace core::service
