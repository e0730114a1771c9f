#include "core/service/filter/testing/scripted_client_questions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/protocol/client_protocol.h"
#include "core/service/client/answer_wait.h"

namespace core::service {
namespace {

using Match = testkit::AnswerMatch;
using Outcome = testkit::AnswerKind;
using Rule = testkit::AnswerRule;

TEST(ScriptedClient, TheFirstMatchingRuleAnswersElseTheDefault) {
  CScriptedClientQuestions client;
  std::wstring answer;
  // No rule and no default yet: as if no client ran.
  EXPECT_EQ(WaitForClientAnswer(client, L"PX:login", answer), ClientAnswer_NotReached);

  client.SetRules({Rule{Match::Exact, L"PX:login", L"PX:ok", Outcome::Answer},
                   Rule{Match::Prefix, L"PX:", L"PX:N", Outcome::Answer},
                   Rule{Match::Contains, L"bad.test", L"", Outcome::NoAnswer},
                   Rule{Match::Prefix, L"7", L"Y later#", Outcome::Answer}});
  client.SetDefault(L"N allowx#");
  const struct {
    const wchar_t* question;
    ClientAnswerResult result;
    const wchar_t* reply;
  } cases[] = {
      {L"PX:login", ClientAnswer_Answered, L"PX:ok"},
      {L"PX:login now", ClientAnswer_Answered, L"PX:N"},  // exact means exact
      {L"PX:bad.test", ClientAnswer_Answered, L"PX:N"},   // an earlier rule wins
      {L"7\u00F0http://bad.test/", ClientAnswer_NoAnswer, L""},
      {L"7\u00F0http://good.test/", ClientAnswer_Answered, L"Y later#"},
      {L"AB:80,x", ClientAnswer_Answered, L"N allowx#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    answer = L"before";
    EXPECT_EQ(WaitForClientAnswer(client, c.question, answer), c.result);
    if (c.result != ClientAnswer_Answered) {
      EXPECT_EQ(answer, L"before");
      continue;
    }
    // The reply with the trailer the real client adds.
    EXPECT_EQ(common::protocol::AnswerReply(answer), c.reply);
    EXPECT_NE(answer, c.reply);
  }
  EXPECT_EQ(client.CountAsked(L"PX:"), 4u);
  EXPECT_EQ(client.Questions().size(), std::size(cases) + 1);
}

TEST(ScriptedClient, QueuedQuestionsAreRecordedButPassNoHook) {
  CScriptedClientQuestions client;
  client.SetDefault(L"PX:Y");
  std::vector<std::wstring> hooked;
  client.SetQuestionHook([&](std::wstring_view question) { hooked.emplace_back(question); });

  client.NotifyUserOfSSLBlock(5);
  client.ShowToast(5);
  client.ClientLogin(5);
  client.LogHttpPOSTData(5, L"http://x/", L"a", L"b");
  EXPECT_TRUE(client.SupportsMetroMode());

  EXPECT_EQ(client.Questions(), (std::vector<std::wstring>{L"PX:notifysslblock", L"PX:showtoast 0", L"PX:login",
                                                           L"PX:logpostdata http://x/\u0001a\u0001b",
                                                           L"PX:supportsmetromode"}));
  EXPECT_EQ(hooked, std::vector<std::wstring>{L"PX:supportsmetromode"});

  client.SetRecording(false);
  EXPECT_TRUE(client.IsInMetroMode());
  client.ShowToast(6);
  EXPECT_EQ(client.Questions().size(), 5u);
}

TEST(ScriptedClient, AfterStopNothingIsAnsweredUntilStart) {
  CScriptedClientQuestions client;
  client.SetDefault(L"N allowx#");
  client.Stop();
  const auto askSite = [&client] {
    const auto [block, reason] = WaitForAnswer<bool, std::string>(
        [&client](AskedFrom from, CMyClientInterface::SiteVerdictCallback done) {
          client.ShouldBlockSite(1, "http://good.test/", from, std::move(done));
        });
    return std::make_pair(block, reason);
  };
  EXPECT_EQ(askSite(), std::make_pair(true, std::string("norapp")));
  EXPECT_EQ(client.Questions().size(), 1u);

  ASSERT_TRUE(client.Start());
  EXPECT_EQ(askSite(), std::make_pair(false, std::string()));
}

TEST(ScriptedClient, KeepsTheClientsStateAsTheRealInterfaceDoes) {
  CScriptedClientQuestions client;
  client.AnswerExact(L"PX:getclientstate", L"65540");
  client.AnswerExact(L"PX:queryautologin", L"PX:N");
  EXPECT_EQ(client.GetClientState(), ClientState_LoggedIn);
  EXPECT_TRUE(client.DoesUserNeedToLoginManually());
  EXPECT_TRUE(client.DoesUserNeedToLoginManually());
  EXPECT_EQ(client.CountAsked(L"PX:queryautologin"), 1u);
  client.SetClientState(ClientState_LoginWindow);
  EXPECT_FALSE(client.ClientLogin());  // not asked while the login window shows
  EXPECT_EQ(client.CountAsked(L"PX:login"), 0u);

  EXPECT_EQ(client.GetClientKind(), ClientKind_None);
  client.SetClientKind(ClientKind_Zelvimax);
  EXPECT_EQ(client.GetClientKind(), ClientKind_Zelvimax);
  client.SetClientPath(L"/opt/ks/ksd");
  EXPECT_EQ(client.ClientPath(), L"/opt/ks/ksd");
}

}  // namespace
}  // namespace core::service
