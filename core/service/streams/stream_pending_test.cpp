// The inspector with the user's real filter and a scripted client whose site
// answers the test holds: a page request stays pending until its answer, a
// blocked one never reaches the server, pipelined requests are asked one
// after another, and a close or a stop while a question is out ends the
// decision once without touching the engine's request again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/service/session/testing/session_test_support.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "tests/testkit/wait_until.h"

namespace core::service {
namespace {

using namespace NrvFire;
using platform::nrvfire::SimConnect;
using platform::nrvfire::SimRecord;
using platform::nrvfire::testing::EngineHarness;
using platform::nrvfire::testing::V4;
using Match = testkit::AnswerMatch;
using Outcome = testkit::AnswerKind;
using Rule = testkit::AnswerRule;

constexpr wchar_t kPendingKidSid[] = L"S-1-22-1-1000";  // the harness's browser runs as uid 1000

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: a.test\r\n\r\n"; }

// True once `holds` is true of the connection's record (checked as the
// engine reports; bounded for a fault).
bool WaitFor(const EngineHarness& h, std::size_t c, const std::function<bool(const SimRecord&)>& holds) {
  return testkit::WaitUntil([&] { return holds(h.sim.Record(c)); });
}

class StreamPendingTest : public ::testing::Test {
 protected:
  StreamPendingTest() {
    StreamInspectorParts parts;
    parts.sessions = [this] {
      if (m_onSessions) m_onSessions();
      return m_sessions;
    };
    m_inspector.emplace(std::move(parts));
  }

  void SetUp() override {
    ASSERT_NE(m_sessions->CreateWindowsSession(L"pc\\kid", kPendingKidSid, 2, LogonType_Interactive), nullptr);
    m_client = m_filters.ClientOf(kPendingKidSid);
    ASSERT_NE(m_client, nullptr);
    m_client->SetRules(Rules());
    CFilter* filter = m_sessions->FindFilter(kPendingKidSid);
    ASSERT_NE(filter, nullptr);
    filter->Lists().RefreshUserData();
    filter->Client().GetClientState();
    m_h.Start([](IRuleBuilder* rules, IPolicyBuilder* policy) {
      platform::nrvfire::testing::CallForAll(kStreamInspectorPluginId, rules, policy);
    });
    ASSERT_EQ(m_inspector->RegisterPlugin(m_h.control), 0);
  }

  // A logged-in user whose client blocks every page below "/blocked";
  // `first` decides before these.
  static std::vector<Rule> Rules(std::vector<Rule> first = {}) {
    std::vector<Rule> rules = std::move(first);
    for (Rule rule : std::initializer_list<Rule>{
        {Match::Contains, L"/blocked", L"Y cat,#", Outcome::Answer},
        {Match::Exact, L"PX:getclientstate", L"65540", Outcome::Answer},
        {Match::Exact, L"PX:queryautologin", L"PX:Y", Outcome::Answer},
        {Match::Prefix, L"AR:", L"AR:ok", Outcome::Answer},
        {Match::Prefix, L"AB:", L"AB:N", Outcome::Answer},
        {Match::Exact, L"PX:packetrules", L"0", Outcome::Answer},
        {Match::Exact, L"PX:packetwatch", L"0", Outcome::Answer},
        {Match::Contains, L"\u00F0http", L"N", Outcome::Answer},
    }) {
      rules.push_back(std::move(rule));
    }
    return rules;
  }

  // Holds the questions asked without waiting (the page's site questions),
  // as the scripted client does; Open answers its own at once.
  void Hold(bool hold) {
    m_holding = hold;
    m_client->HoldAnswersWithoutWait(hold);
  }

  // A connection the client lets through. Its connect is decided on the
  // engine's loop, whose questions go unwaited: they are answered at once,
  // not held, and holding comes back for the test's own questions.
  std::size_t Open() {
    m_client->HoldAnswersWithoutWait(false);
    SimConnect plan;
    plan.direction = FW_DIRECTION_OUTBOUND;
    plan.processId = 1234;
    plan.remoteAddress = V4(93, 184, 216, 34);
    plan.remotePort = 80;
    const std::size_t c = m_h.sim.Connect(plan);
    EXPECT_EQ(m_h.sim.Record(c).decision.kind, platform::nrvfire::FlowVerdict::Kind::kConnect);
    // The program report goes out unwaited; answered here, so that only the
    // test's own questions are held.
    while (m_client->AnswerOldestHeld()) {
    }
    m_client->HoldAnswersWithoutWait(m_holding);
    return c;
  }

  // Sends on a thread of its own: an engine may hold the sender until the
  // decision is complete.
  std::thread SendAside(std::size_t c, std::string bytes) {
    return std::thread([this, c, bytes = std::move(bytes)] { m_h.sim.Send(c, bytes); });
  }

  std::size_t SiteQuestionsAbout(std::wstring_view path) const {
    std::size_t count = 0;
    for (const std::wstring& question : m_client->Questions()) {
      if (question.find(L"\u00F0http") != std::wstring::npos && question.find(path) != std::wstring::npos) ++count;
    }
    return count;
  }

  // Runs each time the inspector looks for the sessions (tests change the
  // client's state between two looks).
  std::function<void()> m_onSessions;
  testing::ScriptedFilters m_filters;
  std::shared_ptr<CSessionManager> m_sessions = std::make_shared<CSessionManager>(m_filters.Factory());
  std::optional<CStreamInspector> m_inspector;
  EngineHarness m_h;  // stops before the inspector goes
  CScriptedClientQuestions* m_client = nullptr;
  bool m_holding = false;
};

TEST_F(StreamPendingTest, PageRequestWaitsForItsAnswerThenGoesOnOrGetsTheDeniedPage) {
  struct Case {
    const char* target;
    bool blocked;
  } const cases[] = {{"/ok.html", false}, {"/blocked.html", true}};
  Hold(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t conn = Open();
    std::thread sender = SendAside(conn, Get(c.target));
    ASSERT_TRUE(m_client->WaitForHeld(1));
    // Nothing reaches the server before the client has answered.
    EXPECT_EQ(m_h.sim.Record(conn).toRemote, "");
    ASSERT_TRUE(m_client->AnswerOldestHeld());
    sender.join();
    if (c.blocked) {
      ASSERT_TRUE(WaitFor(m_h, conn, [](const SimRecord& r) { return r.programShut; }));
      const SimRecord record = m_h.sim.Record(conn);
      EXPECT_EQ(record.toRemote, "");
      EXPECT_EQ(record.toProgram.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << record.toProgram;
      EXPECT_NE(record.toProgram.find("r=cat%2C"), std::string::npos) << record.toProgram;
    } else {
      ASSERT_TRUE(WaitFor(m_h, conn, [&](const SimRecord& r) { return r.toRemote == Get(c.target); }));
      EXPECT_FALSE(m_h.sim.Record(conn).reset);
    }
    m_h.sim.Close(conn);
  }
}

TEST_F(StreamPendingTest, PipelinedRequestsAreAskedOneAfterTheOtherAndGoOutInOrder) {
  Hold(true);
  const std::size_t conn = Open();
  const std::string both = Get("/one") + Get("/two");
  std::thread sender = SendAside(conn, both);
  ASSERT_TRUE(m_client->WaitForHeld(1));
  EXPECT_EQ(SiteQuestionsAbout(L"/one"), 1u);
  EXPECT_EQ(SiteQuestionsAbout(L"/two"), 0u);  // not before the first is answered
  ASSERT_TRUE(m_client->AnswerOldestHeld());
  ASSERT_TRUE(m_client->WaitForHeld(1));
  EXPECT_EQ(SiteQuestionsAbout(L"/two"), 1u);
  EXPECT_EQ(m_h.sim.Record(conn).toRemote, "");
  ASSERT_TRUE(m_client->AnswerOldestHeld());
  sender.join();
  ASSERT_TRUE(WaitFor(m_h, conn, [&](const SimRecord& r) { return r.toRemote == both; }));
  m_h.sim.Close(conn);
}

// A chunk whose later request is answered by us: the requests before it go
// out whole and in order, the answered one and what follows never do.
TEST_F(StreamPendingTest, PipelinedRequestsBeforeABlockedOneGoOutAlone) {
  struct Case {
    const char* what;
    std::string chunk;
    std::string out;
  } const cases[] = {
      {"second blocked", Get("/one") + Get("/blocked.html"), Get("/one")},
      {"third blocked", Get("/one") + Get("/two") + Get("/blocked.html") + Get("/four"), Get("/one") + Get("/two")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t conn = Open();
    std::thread sender = SendAside(conn, c.chunk);
    sender.join();
    ASSERT_TRUE(WaitFor(m_h, conn, [&](const SimRecord& r) { return r.toRemote == c.out; }));
    const SimRecord record = m_h.sim.Record(conn);
    EXPECT_FALSE(record.reset);
    // Our answer waits for the server's answers to the requests before it.
    EXPECT_EQ(record.toProgram, "");
    m_h.sim.Close(conn);
  }
}

// The request of a connection that closed meanwhile is never touched again:
// the late answer ends nothing, twice or at all.
TEST_F(StreamPendingTest, CloseWhileTheQuestionIsOutCompletesNothing) {
  Hold(true);
  const std::size_t conn = Open();
  std::thread sender = SendAside(conn, Get("/blocked.html"));
  ASSERT_TRUE(m_client->WaitForHeld(1));
  m_h.sim.Close(conn);
  sender.join();
  ASSERT_TRUE(m_client->AnswerOldestHeld());
  const SimRecord record = m_h.sim.Record(conn);
  EXPECT_EQ(record.toRemote, "");
  EXPECT_EQ(record.toProgram, "");
  EXPECT_EQ(m_inspector->Connections().Count(), 0u);
}

// A close ends the open decisions of its own connection only: another
// connection's request, asked before and after it, still goes out once its
// answer comes.
TEST_F(StreamPendingTest, CloseEndsOnlyItsOwnConnectionsDecisions) {
  Hold(true);
  const std::size_t kept = Open();
  const std::size_t closed = Open();
  std::thread first = SendAside(kept, Get("/ok.html"));
  ASSERT_TRUE(m_client->WaitForHeld(1));
  std::thread second = SendAside(closed, Get("/ok.html"));
  ASSERT_TRUE(m_client->WaitForHeld(2));
  m_h.sim.Close(closed);
  second.join();
  ASSERT_TRUE(m_client->AnswerOldestHeld());
  ASSERT_TRUE(m_client->AnswerOldestHeld());
  first.join();
  ASSERT_TRUE(WaitFor(m_h, kept, [](const SimRecord& r) { return r.toRemote == Get("/ok.html"); }));
  EXPECT_EQ(m_h.sim.Record(closed).toRemote, "");
  m_h.sim.Close(kept);
}

// A stop cancels the questions still out; their decisions then fail closed.
TEST_F(StreamPendingTest, StopEndsAPendingDecisionClosed) {
  Hold(true);
  const std::size_t conn = Open();
  std::thread sender = SendAside(conn, Get("/ok.html"));
  ASSERT_TRUE(m_client->WaitForHeld(1));
  m_inspector->BeginStop();
  m_client->Stop();
  sender.join();
  ASSERT_TRUE(WaitFor(m_h, conn, [](const SimRecord& r) { return r.reset; }));
  EXPECT_EQ(m_h.sim.Record(conn).toRemote, "");
}

// A request whose decision asks a question that is waited for (here the
// login gate asks the client's state again) goes to the user's worker and
// is decided there as it always was.
TEST_F(StreamPendingTest, RequestThatNeedsAWaitedQuestionIsDecidedOnTheWorker) {
  struct Case {
    const char* target;
    bool blocked;
  } const cases[] = {{"/ok.html", false}, {"/blocked.html", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t conn = Open();
    m_sessions->FindFilter(kPendingKidSid)->Client().SetClientState(0);
    m_client->ClearQuestions();
    m_h.sim.Send(conn, Get(c.target));
    if (c.blocked) {
      ASSERT_TRUE(WaitFor(m_h, conn, [](const SimRecord& r) { return r.programShut; }));
      EXPECT_EQ(m_h.sim.Record(conn).toRemote, "");
    } else {
      ASSERT_TRUE(WaitFor(m_h, conn, [&](const SimRecord& r) { return r.toRemote == Get(c.target); }));
    }
    EXPECT_EQ(m_client->CountAsked(L"PX:getclientstate"), 1u);
    EXPECT_EQ(m_client->HeldCount(), 0u);  // asked as a waited question
    m_h.sim.Close(conn);
  }
}

// A new connection offered to the engine's loop: the program report goes
// out unwaited, the application question without waiting, and the connect
// decision pends until its answer, which decides it; a client that cannot
// be reached blocks the program as the waited question did.
TEST_F(StreamPendingTest, ANewConnectionPendsOnItsApplicationQuestion) {
  struct Case {
    const char* name;
    Rule answer;
    platform::nrvfire::FlowVerdict::Kind expected;
  } const cases[] = {
      {"allowed", {Match::Prefix, L"AB:", L"AB:N", Outcome::Answer}, platform::nrvfire::FlowVerdict::Kind::kConnect},
      {"blocked", {Match::Prefix, L"AB:", L"AB:Y", Outcome::Answer}, platform::nrvfire::FlowVerdict::Kind::kReset},
      {"client gone", {Match::Prefix, L"AB:", L"", Outcome::NotReached},
       platform::nrvfire::FlowVerdict::Kind::kReset},
  };
  Hold(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_client->SetRules(Rules({c.answer}));
    m_client->ClearQuestions();
    SimConnect plan;
    plan.processId = 1234;
    plan.remoteAddress = V4(93, 184, 216, 34);
    plan.onLoop = true;
    const std::size_t conn = m_h.sim.Connect(plan);
    EXPECT_EQ(m_h.sim.Record(conn).decision.kind, platform::nrvfire::FlowVerdict::Kind::kPending);
    ASSERT_EQ(m_client->HeldCount(), 2u);  // the report, then the question
    const auto questions = m_client->Questions();
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_TRUE(questions[0].starts_with(L"AR:firefox\u00FF/usr/bin/firefox\u00FF80"));
    EXPECT_TRUE(questions[1].starts_with(L"AB:80,firefox\u00F0firefox\u00F0"));
    ASSERT_TRUE(m_client->AnswerOldestHeld());
    EXPECT_EQ(m_h.sim.Record(conn).decision.kind, platform::nrvfire::FlowVerdict::Kind::kPending);
    ASSERT_TRUE(m_client->AnswerOldestHeld());
    ASSERT_TRUE(WaitFor(m_h, conn, [](const SimRecord& r) {
      return r.decision.kind != platform::nrvfire::FlowVerdict::Kind::kPending;
    }));
    EXPECT_EQ(m_h.sim.Record(conn).decision.kind, c.expected);
    if (c.expected == platform::nrvfire::FlowVerdict::Kind::kConnect) {
      std::thread sender = SendAside(conn, Get("/ok.html"));
      ASSERT_TRUE(m_client->WaitForHeld(1));
      ASSERT_TRUE(m_client->AnswerOldestHeld());
      sender.join();
      EXPECT_EQ(m_h.sim.Record(conn).toRemote, Get("/ok.html"));
    }
    m_h.sim.Close(conn);
  }
}

// The connection closes while its application question is out: the late
// answer touches nothing.
TEST_F(StreamPendingTest, ANewConnectionClosedBeforeItsAnswerIsLeftAlone) {
  Hold(true);
  SimConnect plan;
  plan.processId = 1234;
  plan.remoteAddress = V4(93, 184, 216, 34);
  plan.onLoop = true;
  const std::size_t conn = m_h.sim.Connect(plan);
  ASSERT_EQ(m_client->HeldCount(), 2u);
  m_h.sim.Close(conn);
  EXPECT_EQ(m_inspector->Connections().Count(), 0u);
  while (m_client->AnswerOldestHeld()) {
  }
  m_h.sim.RunOnLoop([] {});
  EXPECT_EQ(m_h.sim.Record(conn).decision.kind, platform::nrvfire::FlowVerdict::Kind::kPending);
  EXPECT_FALSE(m_h.sim.Record(conn).reset);
}

// Connections whose rules would ask a waited question are not taken on
// the loop; and when the client's state is forgotten between the engine's
// look and the connect (a refresh), the decision goes to the user's worker
// instead of waiting on the loop.
TEST_F(StreamPendingTest, ANewConnectionThatMustWaitIsNotDecidedOnTheLoop) {
  Hold(true);
  SimConnect plan;
  plan.processId = 1234;
  plan.remoteAddress = V4(93, 184, 216, 34);
  plan.onLoop = true;

  plan.remotePort = 443;  // the SSL site check asks and waits
  m_client->SetRules(Rules({{Match::Exact, L"PX:categorizessl", L"PX:N", Outcome::Answer}}));
  const std::size_t https = m_h.sim.Connect(plan);
  EXPECT_EQ(m_h.sim.Record(https).decision.kind, platform::nrvfire::FlowVerdict::Kind::kConnect);
  EXPECT_EQ(m_client->CountAsked(L"AB:"), 1u);
  while (m_client->AnswerOldestHeld()) {
  }
  m_h.sim.Close(https);

  plan.remotePort = 80;
  int looks = 0;
  m_onSessions = [&] {
    if (++looks == 2) m_sessions->FindFilter(kPendingKidSid)->Client().SetClientState(0);
  };
  m_client->ClearQuestions();
  const std::size_t changed = m_h.sim.Connect(plan);
  ASSERT_TRUE(WaitFor(m_h, changed, [](const SimRecord& r) {
    return r.decision.kind != platform::nrvfire::FlowVerdict::Kind::kPending;
  }));
  m_onSessions = nullptr;
  EXPECT_EQ(m_h.sim.Record(changed).decision.kind, platform::nrvfire::FlowVerdict::Kind::kConnect);
  EXPECT_EQ(m_client->CountAsked(L"PX:getclientstate"), 1u);
  EXPECT_EQ(m_client->CountAsked(L"AB:"), 1u);
  m_h.sim.Close(changed);
}

}  // namespace
}  // namespace core::service
