// The listener pipe server as the core meets it: questions put through a
// pipe client on the user's own pipe name, answered by a scripted listener.
#include "core/clientlib/web_event_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

#include "common/pipe/named_pipe_client.h"
#include "core/clientlib/testing/clientlib_test_support.h"
#include "core/clientlib/parental_ctrl.h"
#include "core/clientlib/request_senders.h"
#include "platform/folders/known_folders.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_name.h"

namespace core::clientlib {
namespace {

using NrvBKWCore::kResultFail;
using NrvBKWCore::kResultOk;

// Answers every question with its prefix and the question, or fails.
class ScriptedListener final : public NrvBKWCore::IContentListener {
 public:
  explicit ScriptedListener(std::wstring prefix) : m_prefix(std::move(prefix)) {}

  HRESULT InspectInbound(const wchar_t* request, wchar_t* answer, DWORD answerSize) override {
    ++calls;
    seen = request;
    if (fail) return kResultFail;
    if (fillWithoutTerminator) {
      std::wmemset(answer, L'x', answerSize);
      return 0;
    }
    if (answerNothing) return 0;
    const std::wstring text = m_prefix + request;
    if (text.size() >= answerSize) return kResultFail;
    std::wmemcpy(answer, text.c_str(), text.size() + 1);
    return 0;
  }

  std::atomic<int> calls{0};
  std::wstring seen;
  bool fail = false;
  bool answerNothing = false;
  bool fillWithoutTerminator = false;

 private:
  std::wstring m_prefix;
};

class ListenerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_asker.Start()); }
  void TearDown() override { m_asker.Stop(); }

  // One question as the core asks it; the reply, or "<status N>" when the
  // pipe gave none (an empty answer is no reply for the pipe client).
  std::wstring Ask(const std::wstring& question) {
    std::wstring reply;
    const PipeClientStatus status = m_asker.Query(question, reply);
    return status == PipeClientStatus_Success ? reply : L"<status " + std::to_wstring(status) + L">";
  }

  const std::wstring kNoAnswer = L"<status " + std::to_wstring(PipeClientStatus_NoReceive) + L">";
  const std::wstring kNoServer = L"<status " + std::to_wstring(PipeClientStatus_NoSend) + L">";

  CParentalCtrl m_ctrl{L"KsTest_NoCore"};
  CNamedPipeClient m_asker{ListenerPipeName()};
  ScriptedListener m_first{L"first:"};
  ScriptedListener m_second{L"second:"};
};

// The pipe lies in root's folder for the user (here root's own, as the test
// runs as root), where only root can make the socket and the user may pass
// to it.
TEST_F(ListenerPipeTest, ThePipeIsASocketInRootsFolderForTheUser) {
  EXPECT_EQ(ListenerPipeName(), L"BKWCore_Listener-" + testing::OwnSid());
  ASSERT_EQ(m_ctrl.AddContentListener(&m_first), kResultOk);
  platform::pipe::PipeAddress address;
  ASSERT_EQ(platform::pipe::ResolvePipeName(ListenerPipeName(), address), platform::pipe::PipeResult::Ok);
  EXPECT_EQ(address.folder, platform::folders::UserClientFolder(platform::folders::CurrentUid()));
  struct stat info {};
  ASSERT_EQ(stat(address.socketPath.c_str(), &info), 0) << address.socketPath;
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(address.folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0711u);
  EXPECT_EQ(m_ctrl.RemoveContentListener(nullptr), kResultOk);
}

TEST_F(ListenerPipeTest, EachQuestionGetsTheListenersAnswerOrAnEmptyOne) {
  ASSERT_EQ(m_ctrl.AddContentListener(&m_first), kResultOk);
  EXPECT_EQ(Ask(L"http://a/b!1~~!"), L"first:http://a/b!1~~!");
  // Read whole, far beyond one pipe buffer.
  const std::wstring longQuestion(3000, L'q');
  EXPECT_EQ(Ask(longQuestion), L"first:" + longQuestion);
  EXPECT_EQ(m_first.seen, longQuestion);

  // A failing listener after a good answer: empty, not the earlier answer.
  m_first.fail = true;
  EXPECT_EQ(Ask(L"again"), kNoAnswer);
  m_first.fail = false;
  m_first.answerNothing = true;
  EXPECT_EQ(Ask(L"again"), kNoAnswer);
  m_first.answerNothing = false;

  // Replaced without a second server: the same pipe answers for the new one.
  ASSERT_EQ(m_ctrl.AddContentListener(&m_second), kResultOk);
  EXPECT_EQ(Ask(L"q"), L"second:q");
  EXPECT_EQ(m_ctrl.RemoveContentListener(nullptr), kResultOk);
  EXPECT_FALSE(m_ctrl.WebEventHandler().IsServing());
  EXPECT_EQ(m_ctrl.WebEventHandler().Listener(), nullptr);
  EXPECT_EQ(Ask(L"q"), kNoServer);
  // Started afresh.
  ASSERT_EQ(m_ctrl.AddContentListener(&m_first), kResultOk);
  EXPECT_EQ(Ask(L"q"), L"first:q");
  EXPECT_EQ(m_ctrl.RemoveContentListener(nullptr), kResultOk);
  // Again, with no server to stop.
  EXPECT_EQ(m_ctrl.RemoveContentListener(nullptr), kResultOk);
}

TEST_F(ListenerPipeTest, TheStopWordFromThisProcessEndsServingAndKeepsTheListener) {
  for (const std::wstring stop : {L"*SHUTDOWNNOW*", L"17:*SHUTDOWNNOW*!3~~!"}) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(m_ctrl.AddContentListener(&m_first), kResultOk);
    m_asker.Send(stop);
    m_ctrl.WebEventHandler().Stop();  // joins the thread that the stop word ended
    EXPECT_EQ(m_ctrl.WebEventHandler().Listener(), &m_first);
    // Only replaced: no server starts while a listener is installed.
    ASSERT_EQ(m_ctrl.AddContentListener(&m_second), kResultOk);
    EXPECT_FALSE(m_ctrl.WebEventHandler().IsServing());
    EXPECT_EQ(Ask(L"q"), kNoServer);
    EXPECT_EQ(m_ctrl.RemoveContentListener(nullptr), kResultOk);
  }
}

TEST_F(ListenerPipeTest, TheStopWordFromAnotherProcessIsRefusedAndServingGoesOn) {
  ASSERT_EQ(m_ctrl.AddContentListener(&m_first), kResultOk);
  const pid_t child = ::fork();
  if (child == 0) {
    std::wstring answer;
    const auto result = platform::pipe::TransactPipeText(ListenerPipeName(), L"*SHUTDOWNNOW*", answer);
    ::_exit(result == platform::pipe::PipeResult::Ok && answer.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(m_ctrl.WebEventHandler().IsServing());
  EXPECT_EQ(Ask(L"after"), L"first:after");
  EXPECT_EQ(m_first.seen, L"after");
  EXPECT_EQ(m_ctrl.RemoveContentListener(nullptr), kResultOk);
}

TEST(ListenerPeers, RootAndThisProcessAreAnsweredAndNoOtherUser) {
  CWebEventHandler handler;
  ScriptedListener listener{L"a:"};
  handler.SetListener(&listener);
  const std::uint32_t own = platform::folders::CurrentUid();
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  const struct {
    const char* who;
    platform::pipe::PeerCredentials peer;
    bool answered;
  } cases[] = {
      {"root", {100, 0, 0, true}, true},
      {"this process", {self, own, own, true}, true},
      // Not the configuration tool, nor one of its requests: only root's
      // own processes get it.
      {"another process of the user", {101, own, own, true}, own == 0},
      {"another user", {102, own + 4242, own + 4242, true}, false},
      {"unknown peer", {103, 0, 0, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const int before = listener.calls;
    std::wstring answer = L"stale";
    EXPECT_FALSE(handler.HandleRequest(L"q", c.peer, answer));
    EXPECT_EQ(answer, c.answered ? L"a:q" : L"");
    EXPECT_EQ(listener.calls - before, c.answered ? 1 : 0);
  }
}

// An answer that fills the buffer without a terminator stays inside it.
// Asked of the handler itself: the whole buffer is the pipe's largest
// message, 16 MB, whose crossing on a loaded machine can outlast the
// server's answer deadline, which is not what this shows.
TEST(ListenerPeers, AnAnswerThatFillsTheBufferWithoutAnEndStaysInsideIt) {
  CWebEventHandler handler;
  ScriptedListener listener{L"a:"};
  listener.fillWithoutTerminator = true;
  handler.SetListener(&listener);
  const std::uint32_t own = platform::folders::CurrentUid();
  const platform::pipe::PeerCredentials self{static_cast<std::int32_t>(::getpid()), own, own, true};
  std::wstring answer = L"stale";
  EXPECT_FALSE(handler.HandleRequest(L"fill", self, answer));
  EXPECT_EQ(answer.size(), kAnswerBufferUnits);
  EXPECT_EQ(answer, std::wstring(kAnswerBufferUnits, L'x'));
}

TEST(ListenerPeers, OnlyTheConfigurationToolsThreeRequestsCountAsItsOwn) {
  const struct {
    const wchar_t* request;
    bool tool;
  } cases[] = {
      {L"1!PX:adminwnd~~!", true},
      {L"7!PX:nownd~~!", true},
      {L"1!PX:adminwndlogin12345678~~!", true},
      {L"1!PX:adminwndlogin~~!", true},
      {L"1!PX:adminwnd2~~!", false},
      {L"1!PX:nownd ~~!", false},
      {L"1!PX:logurl|x~~!", false},
      {L"1!http://example.com/~~!", false},
      {L"PX:adminwnd~~!", false},  // no id
      {L"1!PX:adminwnd", false},   // no end
      {L"1!px:adminwnd~~!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConfigToolRequest(c.request), c.tool) << c.request;
}

// Only the program report's answer may go out with the next answer: every
// other question's sender waits for its own.
TEST(ListenerPeers, OnlyTheProgramReportsAnswerIsUnread) {
  const struct {
    const wchar_t* request;
    bool report;
  } cases[] = {
      {L"12!AR:game.exe\u00FF/usr/bin/game\u00FF80~~!", true},
      {L"12!AB:80,game.exe\u00F0game.exe\u00F012~~!", false},
      {L"12!http://example.com/AR:~~!", false},
      {L"12!ar:game.exe~~!", false},
      {L"AR:game.exe~~!", false},  // no id
      {L"", false},
  };
  CWebEventHandler handler;
  for (const auto& c : cases) {
    EXPECT_EQ(IsProgramReport(c.request), c.report) << c.request;
    EXPECT_EQ(handler.AnswerUnread(c.request), c.report) << c.request;
  }
}

TEST(ListenerStart, APipeThatCannotBeMadeInstallsNoListener) {
  CParentalCtrl ctrl{L"KsTest_NoCore", L"BKWCore_Listener-not-a-sid"};
  ScriptedListener listener{L"a:"};
  EXPECT_EQ(ctrl.AddContentListener(&listener), kResultFail);
  EXPECT_EQ(ctrl.WebEventHandler().Listener(), nullptr);
  EXPECT_EQ(ctrl.AddContentListener(&listener), kResultFail);
}

}  // namespace
}  // namespace core::clientlib
