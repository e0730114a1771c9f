#include "core/service/client/my_client_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service/client/answer_wait.h"
#include "core/service/client/client_settings.h"
#include "core/service/client/testing/client_test_support.h"
#include "platform/base/blocking_check.h"
#include "platform/registry/reg_key.h"

namespace core::service {
namespace {

using testing::ClientTest;
using testkit::FakeClient;
using testkit::AnswerKind;

std::string Bool(bool value) { return value ? "true" : "false"; }
// A narrow text the client answered, without the trailer the core keeps.
std::string Front(const std::string& text) { return text.substr(0, text.find('!')); }

struct Question {
  const char* name;
  std::function<std::string(CMyClientInterface&)> ask;
  std::wstring body;        // what the client must be asked
  std::wstring reply;       // what it answers
  std::string answered;     // the result with that answer
  std::string unreached;    // the result when the client cannot be reached
  std::string noAnswer;     // the result when it answers with empty messages ("" = as unreached)
};

// ShouldBlockSite's verdict and reason, waited for as a waiting caller does.
std::string AskSite(CMyClientInterface& c, LONGLONG id, std::string_view url) {
  const auto [block, reason] = WaitForAnswer<bool, std::string>(
      [&](AskedFrom from, CMyClientInterface::SiteVerdictCallback done) {
        c.ShouldBlockSite(id, url, from, std::move(done));
      });
  return Bool(block) + " " + reason;
}

// ShouldBlockApplication's verdict, waited for as a waiting caller does.
std::string AskApplication(CMyClientInterface& c, LONGLONG id, std::uint16_t port, std::wstring_view exe) {
  return Bool(WaitForAnswer<bool>(
      [&](AskedFrom from, std::function<void(bool)> done) {
        c.ShouldBlockApplication(id, port, exe, from, std::move(done));
      }));
}

std::vector<Question> Catalogue() {
  return {
      {"site, blocked", [](CMyClientInterface& c) { return AskSite(c, 0x100000007LL, "http://blocked.example/"); },
       L"7\u00F0http://blocked.example/", L"Y cat&cat=3,5,#", "true cat&cat=3,5,", "true nosapp", "true norapp"},
      {"site, allowed, no reason",
       [](CMyClientInterface& c) { return AskSite(c, 0xFFFFFFFFLL, "http://caf\xE9.example/"); },
       L"-1\u00F0http://caf\u00E9.example/", L"N allowx#", "false ", "true nosapp", "true norapp"},
      // An answer that is no verdict blocks, as no answer does.
      {"site, an answer that is no verdict", [](CMyClientInterface& c) { return AskSite(c, 3, "http://a.example/"); },
       L"3\u00F0http://a.example/", L"maybe later", "true norapp", "true nosapp", "true norapp"},
      {"application, an answer that is no verdict",
       [](CMyClientInterface& c) { return AskApplication(c, 5, 80, L"curl"); },
       L"AB:80,curl\u00F0curl\u00F05", L"OK", "true", "true", ""},
      {"application, a letter other than Y or N",
       [](CMyClientInterface& c) { return AskApplication(c, 5, 80, L"curl"); }, L"AB:80,curl\u00F0curl\u00F05",
       L"AB:?", "true", "true", ""},
      {"application, blocked",
       [](CMyClientInterface& c) { return AskApplication(c, 42, 443, L"firefox"); },
       L"AB:443,firefox\u00F0firefox\u00F042", L"AB:Y", "true", "true", ""},
      {"application, allowed",
       [](CMyClientInterface& c) { return AskApplication(c, -2, 80, L"curl"); },
       L"AB:80,curl\u00F0curl\u00F018446744073709551614", L"AB:N", "false", "true", ""},
      // The numbers at their widest, a name beyond Latin-1.
      {"application, blocked, every digit and a wide name",
       [](CMyClientInterface& c) { return AskApplication(c, 0x1FFFFFFFFLL, 65535, L"caf\u00E9 \U0001F600"); },
       L"AB:65535,caf\u00E9 \U0001F600\u00F0caf\u00E9 \U0001F600\u00F08589934591", L"AB:Y", "true", "true", ""},
      {"application, allowed, zero port and id",
       [](CMyClientInterface& c) { return AskApplication(c, 0, 0, L"curl"); }, L"AB:0,curl\u00F0curl\u00F00",
       L"AB:N", "false", "true", ""},
      {"application report",
       [](CMyClientInterface& c) {
         c.ReportApplication(L"firefox", L"/usr/bin/firefox", 8080);
         return std::string("-");
       },
       L"AR:firefox\u00FF/usr/bin/firefox\u00FF8080", L"AR:ok", "-", "-", ""},
      {"categorise SSL, no", [](CMyClientInterface& c) { return Bool(c.ShouldCategorizeSSL()); },
       L"PX:categorizessl", L"PX:N", "false", "true", ""},
      {"categorise SSL, yes", [](CMyClientInterface& c) { return Bool(c.ShouldCategorizeSSL()); },
       L"PX:categorizessl", L"PX:Y", "true", "true", ""},
      {"SSL block notice",
       [](CMyClientInterface& c) { return Bool(c.NotifyUserOfSSLBlock(9) != nullptr); }, L"PX:notifysslblock",
       L"PX:ok", "true", "true", ""},
      {"POST data log",
       [](CMyClientInterface& c) {
         c.LogHttpPOSTData(9, L"http://x/form", L"card", L"4111");
         return std::string("-");
       },
       L"PX:logpostdata http://x/form\u0001card\u00014111", L"PX:ok", "-", "-", ""},
      {"monitor data, inbound, more wanted",
       [](CMyClientInterface& c) {
         std::string records = "none";
         const std::uint8_t data[] = {0x41, 0xC0, 0x00};
         const bool answered = c.SendMonitorData(5, true, 12, data, records);
         return Bool(answered) + " " + Front(records);
       },
       L"PX:monitordata 5 I 12 3 65 192 0", L"PX:req 2 a b", "true 2 a b", "false none", ""},
      {"monitor data, outbound",
       [](CMyClientInterface& c) {
         std::string records = "none";
         const bool answered = c.SendMonitorData(6, false, -1, {}, records);
         return Bool(answered) + " " + Front(records);
       },
       L"PX:monitordata 6 O -1 0", L"PX:ok", "true none", "false none", ""},
      {"monitor protocol", [](CMyClientInterface& c) { return Bool(c.ShouldMonitorProtocol(7)); }, L"AM:7",
       L"AM:Y", "true", "false", ""},
      {"block protocol", [](CMyClientInterface& c) { return Bool(c.ShouldBlockProtocol(-3)); }, L"AF:-3",
       L"AF:Y", "true", "false", ""},
      {"fetch list",
       [](CMyClientInterface& c) {
         std::string list = "none";
         const bool answered = c.FetchList("packetrules", list);
         return Bool(answered) + " " + Front(list);
       },
       L"PX:packetrules", L"r1\u00FFr2\u00FF", "true r1\xFFr2\xFF", "false none", ""},
      {"bad word",
       [](CMyClientInterface& c) {
         c.LogBadWord(L"some text", L"bad");
         return std::string("-");
       },
       L"PX:logbadword bad\u0001some text", L"PX:ok", "-", "-", ""},
      {"e-mail control", [](CMyClientInterface& c) { return Bool(c.IsEmailFilteringOn()); }, L"EM:?,", L"EM:Y",
       "true", "false", ""},
      {"incoming sender",
       [](CMyClientInterface& c) { return Bool(c.ShouldBlockEmailAddress(true, L"From: A <a@b.example>")); },
       L"EM:MSG,i,From: A <a@b.example>", L"EM:N", "false", "false", ""},
      {"outgoing recipient",
       [](CMyClientInterface& c) { return Bool(c.ShouldBlockEmailAddress(false, L"<x@y.example>")); },
       L"EM:MSG,o,<x@y.example>", L"EM:Y", "true", "false", ""},
      {"mail account", [](CMyClientInterface& c) { return Bool(c.ShouldBlockEmailAccount(L"kim")); },
       L"EM:ACC,kim", L"EM:Y", "true", "false", ""},
      // Where no answer blocks, only the client's "N" lets mail through.
      {"mail account, no answer blocks",
       [](CMyClientInterface& c) { return Bool(c.ShouldBlockEmailAccount(L"kim", true)); }, L"EM:ACC,kim", L"EM:N",
       "false", "true", ""},
      {"incoming sender, no answer blocks",
       [](CMyClientInterface& c) { return Bool(c.ShouldBlockEmailAddress(true, L"From: <a@b.example>", true)); },
       L"EM:MSG,i,From: <a@b.example>", L"EM:N", "false", "true", ""},
      {"outgoing recipient, no answer blocks, an answer it cannot read",
       [](CMyClientInterface& c) { return Bool(c.ShouldBlockEmailAddress(false, L"<x@y.example>", true)); },
       L"EM:MSG,o,<x@y.example>", L"EM:?", "true", "true", ""},
      {"login, done", [](CMyClientInterface& c) { return Bool(c.ClientLogin()); }, L"PX:login", L"PX:ok", "true",
       "false", ""},
      {"login, refused", [](CMyClientInterface& c) { return Bool(c.ClientLogin()); }, L"PX:login", L"PX:no",
       "false", "false", ""},
      {"login, queued",
       [](CMyClientInterface& c) {
         c.ClientLogin(9);
         return std::string("-");
       },
       L"PX:login", L"PX:ok", "-", "-", ""},
      {"metro login",
       [](CMyClientInterface& c) {
         std::string status = "none";
         const bool answered = c.MetroLogin("kim", "pw", "true", status);
         return Bool(answered) + " " + status;
       },
       L"PX:metrologin kim\u00FFpw\u00FFtrue", L"PX:Ylogged in", "true log", "false none", ""},
      {"metro mode support", [](CMyClientInterface& c) { return Bool(c.SupportsMetroMode()); },
       L"PX:supportsmetromode", L"PX:Y", "true", "false", ""},
      {"metro mode", [](CMyClientInterface& c) { return Bool(c.IsInMetroMode()); }, L"PX:isinmetromode", L"PX:N",
       "false", "false", ""},
      {"toast",
       [](CMyClientInterface& c) {
         c.ShowToast(9);
         return std::string("-");
       },
       L"PX:showtoast 0", L"PX:ok", "-", "-", ""},
  };
}

TEST_F(ClientTest, EveryQuestionAsksItsTextAndReadsItsAnswer) {
  FakeClient fake(m_uid);
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  for (const Question& q : Catalogue()) {
    SCOPED_TRACE(q.name);
    fake.ClearQuestions();
    fake.SetDefault(q.reply);
    EXPECT_EQ(q.ask(*client), q.answered);
    // Queued questions reach the client on the worker's time.
    ASSERT_TRUE(fake.WaitForHandled(1, 5000));
    const auto questions = fake.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].body, q.body);
  }
}

TEST_F(ClientTest, EveryQuestionFallsBackSafelyWhenTheClientIsNotReached) {
  auto client = MakeClient();  // nothing serves the pipe
  for (const Question& q : Catalogue()) EXPECT_EQ(q.ask(*client), q.unreached) << q.name;
}

TEST_F(ClientTest, EveryQuestionFallsBackSafelyWhenTheClientAnswersNothing) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"", AnswerKind::Empty);
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  for (const Question& q : Catalogue()) {
    EXPECT_EQ(q.ask(*client), q.noAnswer.empty() ? q.unreached : q.noAnswer) << q.name;
  }
}

// An in-process client behind a transport asks the same texts, reads the
// answers and falls back as over the pipe: each question once, on the
// asking thread, the queued ones handed over as such.
TEST_F(ClientTest, EveryQuestionAsksAndReadsAlikeThroughATransport) {
  const std::set<std::string> queued = {"SSL block notice", "POST data log", "login, queued", "toast"};
  for (const ClientAnswerResult result : {ClientAnswer_Answered, ClientAnswer_NotReached, ClientAnswer_NoAnswer}) {
    for (const Question& q : Catalogue()) {
      SCOPED_TRACE(std::string(q.name) + ", result " + std::to_string(result));
      auto transport = std::make_shared<testing::StubTransport>(result, q.reply);
      CMyClientInterface client(m_sid, transport);
      const std::string expected = result == ClientAnswer_Answered    ? q.answered
                                   : result == ClientAnswer_NoAnswer && !q.noAnswer.empty() ? q.noAnswer
                                                                                            : q.unreached;
      EXPECT_EQ(q.ask(client), expected);
      const auto seen = transport->Questions();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, q.body);
      EXPECT_EQ(seen[0].waited, queued.count(q.name) == 0);
      EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    }
  }
}

// A caller that waits has its question carried on its own thread, as a
// waited one, also before the client is known to run: with a client
// interface whose worker never started, it is answered all the same rather
// than given no answer at once (nor queued behind the one worker).
TEST_F(ClientTest, AWaitedQuestionIsCarriedOnTheAskingThreadBeforeTheClientIsKnownToRun) {
  FakeClient fake(m_uid);
  fake.AnswerExact(L"7\u00F0http://blocked.example/", L"Y cat#");
  fake.AnswerExact(L"AB:80,curl\u00F0curl\u00F05", L"AB:N");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  testing::ClientPtr client(new CMyClientInterface(m_sid));  // never started: no worker
  client->SetTimeLimits(5000, 1000);
  EXPECT_EQ(AskSite(*client, 7, "http://blocked.example/"), "true cat");
  EXPECT_EQ(AskApplication(*client, 5, 80, L"curl"), "false");
  EXPECT_EQ(fake.QuestionCount(), 2u);
}

// Nobody reads a bad word's log answer: it is sent without a wait, so the
// decision that found the word may run on an event loop's thread.
TEST_F(ClientTest, ABadWordIsLoggedWithoutAWaitEvenFromALoopThread) {
  FakeClient fake(m_uid);
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  // The client answers as ksd does; a question without an answer would be
  // sent again.
  fake.SetDefault(L"PX:ok");
  auto client = MakeClient();
  {
    const platform::LoopThreadScope loop;
    client->LogBadWord(L"http://games.test/casino", L"casino");
  }
  ASSERT_TRUE(fake.WaitForHandled(1, 5000));
  const auto questions = fake.Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].body, L"PX:logbadword casino\u0001http://games.test/casino");
}

TEST_F(ClientTest, GetClientStateKeepsWhatTheClientSays) {
  FakeClient fake(m_uid);
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  const struct {
    std::wstring reply;
    std::int32_t state;
  } cases[] = {
      {L"65540", ClientState_LoggedIn},
      {L"PX:ok", ClientState_Disabled},  // the client's filtering is off
      {L"65539", ClientState_LoginWindow},
      {L"no number", 0},
  };
  for (const auto& c : cases) {
    fake.SetDefault(c.reply);
    EXPECT_EQ(client->GetClientState(), c.state) << c.reply;
    EXPECT_EQ(client->CachedClientState(), c.state) << c.reply;
  }
  fake.SetDefault(L"65540");
  client->GetClientState();
  client->SetClientState(ClientState_LoggedIn);
  fake.Stop();
  EXPECT_EQ(client->GetClientState(), ClientState_LoggedIn);  // not answered: kept
  EXPECT_EQ(client->CachedAutoLoginState(), AutoLogin_NotAsked);
}

TEST_F(ClientTest, AStateThatKeepsTheUserOutIsAskedAgainOnceItsTimeIsUp) {
  FakeClient fake(m_uid);
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  const struct {
    std::wstring reply;
    std::int32_t state;
    bool askedAgain;  // once the recheck time is up
  } cases[] = {
      {L"65537", ClientState_LoggedOut, true},
      {L"65539", ClientState_LoginWindow, true},
      {L"65540", ClientState_LoggedIn, false},
      {L"PX:ok", ClientState_Disabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto client = MakeClient();
    fake.SetDefault(c.reply);
    EXPECT_EQ(client->GetClientState(), c.state);
    // Meanwhile the user logs in at the client, which does not report it.
    fake.SetDefault(L"65540");
    EXPECT_EQ(client->CachedClientState(), c.state) << "trusted within its time";

    client->SetClientStateRecheckMs(0);
    EXPECT_EQ(client->CachedClientState(), c.askedAgain ? ClientState_Unknown : c.state);
    // What a decision does with an unknown state: it asks, and the login
    // takes effect.
    if (c.askedAgain) {
      EXPECT_EQ(client->GetClientState(), ClientState_LoggedIn);
    }
    EXPECT_EQ(fake.QuestionCount(), c.askedAgain ? 2u : 1u);
    fake.ClearQuestions();
  }

  // A pushed state is timed alike; unanswered, the last one still stands.
  auto client = MakeClient();
  client->SetClientStateRecheckMs(0);
  client->SetClientState(ClientState_LoggedOut);
  EXPECT_EQ(client->CachedClientState(), ClientState_Unknown);
  fake.Stop();
  EXPECT_EQ(client->GetClientState(), ClientState_LoggedOut);
}

TEST_F(ClientTest, TheRecheckTimeIsASetting) {
  const auto setRecheck = [](const DWORD* ms) {
    platform::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
    if (ms) {
      ASSERT_EQ(key.SetDword(L"ClientStateRecheckMs", *ms), ERROR_SUCCESS);
    } else {
      key.DeleteValue(L"ClientStateRecheckMs");
    }
  };
  const DWORD zero = 0;
  const DWORD longWait = 3600 * 1000;
  const struct {
    const DWORD* value;
    std::uint32_t read;
    std::int32_t cachedAfterLogout;
  } cases[] = {
      {nullptr, kDefaultClientStateRecheckMs, ClientState_LoggedOut},
      {&zero, 0, ClientState_Unknown},
      {&longWait, 3600 * 1000, ClientState_LoggedOut},
  };
  for (const auto& c : cases) {
    setRecheck(c.value);
    EXPECT_EQ(ReadClientStateRecheckSetting(), c.read);
    // Built with the setting as it stands (not through MakeClient, which
    // pins the time for the other tests).
    CMyClientInterface client(m_sid);
    client.SetClientState(ClientState_LoggedOut);
    if (c.value == nullptr) continue;  // the default's few seconds may pass on a slow machine
    EXPECT_EQ(client.CachedClientState(), c.cachedAfterLogout);
  }
  setRecheck(nullptr);
}

TEST_F(ClientTest, AutoLoginIsAskedOncePerClientState) {
  FakeClient fake(m_uid);
  fake.AnswerExact(L"PX:queryautologin", L"PX:N");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  EXPECT_TRUE(client->DoesUserNeedToLoginManually());
  EXPECT_TRUE(client->DoesUserNeedToLoginManually());
  EXPECT_EQ(fake.QuestionCount(), 1u);

  // A new state from the client: asked again.
  fake.ClearRules();
  fake.AnswerExact(L"PX:queryautologin", L"PX:Y");
  client->SetClientState(ClientState_LoggedOut);
  EXPECT_FALSE(client->DoesUserNeedToLoginManually());
  EXPECT_FALSE(client->DoesUserNeedToLoginManually());
  EXPECT_EQ(fake.QuestionCount(), 2u);
  EXPECT_EQ(client->CachedAutoLoginState(), AutoLogin_Automatic);

  // Not answered: no manual login, and asked again next time.
  client->SetClientState(0);
  fake.Stop();
  EXPECT_FALSE(client->DoesUserNeedToLoginManually());
  EXPECT_EQ(client->CachedAutoLoginState(), AutoLogin_NotAsked);
}

TEST_F(ClientTest, LoginIsNotAskedWhileTheLoginWindowShows) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"PX:ok");
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  client->SetClientState(ClientState_LoginWindow);
  EXPECT_FALSE(client->ClientLogin());
  EXPECT_EQ(fake.QuestionCount(), 0u);
  client->SetClientState(ClientState_LoggedOut);
  EXPECT_TRUE(client->ClientLogin());
  EXPECT_EQ(fake.QuestionCount(), 1u);
}

TEST_F(ClientTest, LoggingOutRunsTheLoggedOutHandler) {
  int runs = 0;
  CMyClientInterface::SetLoggedOutHandler([&runs] { ++runs; });
  CMyClientInterface client(m_sid);
  for (std::int32_t state : {std::int32_t{ClientState_LoggedIn}, 0, std::int32_t{ClientState_Disabled},
                             std::int32_t{ClientState_LoginWindow}}) {
    client.SetClientState(state);
  }
  EXPECT_EQ(runs, 0);
  client.SetClientState(ClientState_LoggedOut);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(client.CachedClientState(), ClientState_LoggedOut);
  CMyClientInterface::SetLoggedOutHandler({});
  client.SetClientState(ClientState_LoggedOut);
  EXPECT_EQ(runs, 1);
}

TEST(BlockSiteReply, ReadsVerdictAndReason) {
  const struct {
    std::string answer;
    bool block;
    std::string reason;
  } cases[] = {
      {"Y cat&cat=3,11,#!123~~!", true, "cat&cat=3,11,"},
      {"Y video&cat=7,#", true, "video&cat=7,"},
      {"Y nocat", true, "nocat"},  // no '#': to the end
      {"Y", true, ""},
      {"N allowx#!5~~!", false, "before"},
      {"", true, "before"},  // nothing to read: block, reason as it was
      {"N", false, "before"},
      {"N!5~~!", false, "before"},
      // An answer that is no verdict blocks: nobody judged the site.
      {"y cat#", true, "norapp"},
      {"maybe later", true, "norapp"},
      {"Nope", true, "norapp"},
      {"Yes", true, "norapp"},
  };
  for (const auto& c : cases) {
    std::string reason = "before";
    EXPECT_EQ(ParseBlockSiteReply(c.answer, reason), c.block) << c.answer;
    EXPECT_EQ(reason, c.reason) << c.answer;
  }
}

TEST(ClientResponse, ReadsAKeptRecordOnce) {
  CMyClientInterface client(L"S-1-22-1-4242");
  const struct {
    const char* what;
    std::wstring caller;
    PipeClientStatus status;
    std::wstring response;
    std::int32_t code;
    std::string reason;
  } cases[] = {
      {"site blocked", kTagShouldBlockSite, PipeClientStatus_Success, L"Y cat#!1~~!", kClientResponseBlock, "cat"},
      {"site allowed", kTagShouldBlockSite, PipeClientStatus_Success, L"N allowx#!1~~!", kClientResponseAllow, ""},
      {"other question", kTagClientLogin, PipeClientStatus_Success, L"PX:ok!1~~!", kClientResponseNotASiteCheck,
       ""},
      {"not sent", kTagShouldBlockSite, PipeClientStatus_NoSend, L"", ClientAnswer_NotReached, "nosapp"},
      {"no client", kTagShouldBlockSite, PipeClientStatus_NoClientStart, L"", ClientAnswer_NotReached, "nosapp"},
      {"no reply", kTagShouldBlockSite, PipeClientStatus_NoReceive, L"", ClientAnswer_NoAnswer, "norapp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto query = std::make_shared<CPipeClientQuery>(1, c.caller, L"1!x~~!");
    query->SetResponse(c.response);
    query->SetStatus(c.status);
    query->DoneEvent().Set();
    std::int32_t code = -1;
    std::string reason;
    ASSERT_TRUE(client.CheckForClientResponse(query, code, reason));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(query->Keep());
    // Looked at once only.
    code = -1;
    EXPECT_FALSE(client.CheckForClientResponse(query, code, reason));
    EXPECT_EQ(code, -1);
  }
  std::int32_t code = -1;
  std::string reason;
  EXPECT_FALSE(client.CheckForClientResponse(nullptr, code, reason));
}

}  // namespace
}  // namespace core::service

namespace core::service {
namespace {

// The site question reads the answer's bytes and falls back as the client's
// language says, and puts the same question to the client on every try.
TEST_F(ClientTest, SiteQuestionReadsTheAnswerAndFallsBack) {
  struct Case {
    const char* name;
    bool serve;
    std::wstring reply;
    AnswerKind behavior;
    bool block;
    std::string reason;
  };
  const Case cases[] = {
      {"blocked with a reason", true, L"Y cat&cat=3,#rest", AnswerKind::Answer, true, "cat&cat=3,"},
      {"allowed", true, L"N", AnswerKind::Answer, false, ""},
      // The reason as ANSI text: the code page's own characters, '?' for
      // one it lacks, a pair as one character, and cut at a NUL.
      {"reason beyond ASCII", true, L"Y c\u20AC\u4E00\U0001F600#x", AnswerKind::Answer, true, "c\x80??"},
      {"reason cut at a NUL", true, std::wstring(L"Y ab\0c#", 7), AnswerKind::Answer, true, "ab"},
      // An answer that is no verdict blocks: nobody judged the site.
      {"verdict after a pair", true, L"\U0001F600Y cat#", AnswerKind::Answer, true, "norapp"},
      {"no verdict at all", true, L"maybe later", AnswerKind::Answer, true, "norapp"},
      {"a word that begins with N", true, L"Nope", AnswerKind::Answer, true, "norapp"},
      {"NUL first: nothing to read", true, std::wstring(L"\0Y cat#", 7), AnswerKind::Answer, true, ""},
      {"answer empty", true, L"", AnswerKind::Empty, true, "norapp"},
      {"hung up", true, L"", AnswerKind::NoAnswer, true, "norapp"},
      {"nobody serves the pipe", false, L"", AnswerKind::Answer, true, "nosapp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake(m_uid);
    fake.SetDefault(c.reply, c.behavior);
    if (c.serve) {
      ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
    }
    auto client = MakeClient();
    EXPECT_EQ(AskSite(*client, 7, "http://example.test/\x80" "a"), Bool(c.block) + " " + c.reason);
    if (c.serve) {
      const auto questions = fake.Questions();
      ASSERT_GE(questions.size(), 1u);
      for (const auto& question : questions) {
        EXPECT_EQ(question.body, std::wstring(L"7\u00F0http://example.test/\u20ACa"));
      }
    }
  }
}

TEST_F(ClientTest, SiteQuestionThroughATransportAnswersAtOnce) {
  for (const ClientAnswerResult result : {ClientAnswer_Answered, ClientAnswer_NotReached, ClientAnswer_NoAnswer}) {
    auto transport = std::make_shared<testing::StubTransport>(result, L"Y porn,#x");
    CMyClientInterface client(m_sid, transport);
    bool called = false;
    client.ShouldBlockSite(3, "http://x.test/", AskedFrom{}, [&](bool block, std::string reason) {
      called = true;
      EXPECT_TRUE(block);
      EXPECT_EQ(reason, result == ClientAnswer_Answered ? "porn," : result == ClientAnswer_NotReached ? "nosapp" : "norapp");
    });
    EXPECT_TRUE(called);
    ASSERT_EQ(transport->Questions().size(), 1u);
  }
}

// Stop ends a question still out: its asker hears the fall-back once.
TEST_F(ClientTest, StopEndsASiteQuestionStillOut) {
  FakeClient fake(m_uid);
  fake.SetDefault(L"", AnswerKind::Hang);
  std::promise<void> arrived;
  std::once_flag once;
  fake.SetQuestionSink([&](const FakeClient::Question&) { std::call_once(once, [&] { arrived.set_value(); }); });
  ASSERT_EQ(fake.Start(), platform::pipe::PipeResult::Ok);
  auto client = MakeClient();
  std::atomic<int> calls{0};
  std::string seen;
  client->ShouldBlockSite(9, "http://slow.test/", AskedFrom{}, [&](bool block, std::string reason) {
    EXPECT_TRUE(block);
    seen = reason;
    ++calls;
  });
  arrived.get_future().wait();
  client->Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, "norapp");
}

}  // namespace
}  // namespace core::service
