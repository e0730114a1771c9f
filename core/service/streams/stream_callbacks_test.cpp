#include "core/service/streams/stream_callbacks.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/service/client/client_state.h"
#include "core/service/connection/testing/tls_hello_bytes.h"
#include "core/service/debuglog/testing/core_log_capture.h"
#include "core/service/session/member_record.h"
#include "core/service/session/testing/session_test_support.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"
#include "platform/nrvfire/fw_address.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

using namespace NrvFire;
using platform::nrvfire::SimConnect;
using platform::nrvfire::SimRecord;
using platform::nrvfire::testing::EngineHarness;
using platform::nrvfire::testing::V4;
using SimVerdict = platform::nrvfire::FlowVerdict::Kind;

constexpr wchar_t kKidSid[] = L"S-1-22-1-1000";  // the harness's browser runs as uid 1000

// Every TCP connection goes to the inspector.
void CallInspectorForAll(IRuleBuilder* rules, IPolicyBuilder* policy) {
  platform::nrvfire::testing::CallForAll(kStreamInspectorPluginId, rules, policy);
}

// The inspector on a simulated engine, with a session manager of scripted
// filters whose verdicts the test sets per call.
class StreamInspectorTest : public ::testing::Test {
 protected:
  StreamInspectorTest() {
    StreamInspectorParts parts;
    parts.sessions = [this] { return m_sessions; };
    parts.askFilter = [this](FilterCall call, CFilter& filter, const ConnectionRecordPtr& record,
                             const CStreamBuffer* chunk) { return Ask(call, filter, record, chunk); };
    m_inspector.emplace(std::move(parts));
  }

  // The kid's logon recorded her as a member: the next test finds none.
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMemberRecordsKey); }

  void SetUp() override {
    ASSERT_NE(m_sessions->CreateWindowsSession(L"pc\\kid", kKidSid, 2, LogonType_Interactive), nullptr);
    m_h.Start(CallInspectorForAll);
    ASSERT_EQ(m_inspector->RegisterPlugin(m_h.control), 0);
  }

  NetAction Ask(FilterCall call, CFilter& filter, const ConnectionRecordPtr& record, const CStreamBuffer* chunk) {
    std::lock_guard guard(m_lock);
    ++m_asked[call];
    EXPECT_EQ(&filter, m_sessions->FindFilter(kKidSid));
    if (chunk != nullptr) m_chunks.emplace_back(chunk->GetText());
    if (auto hook = m_hooks.find(call); hook != m_hooks.end()) hook->second(record);
    if (m_realFilter) return m_realVerdicts[call] = RealFilter(call, filter, record, chunk);
    auto verdict = m_verdicts.find(call);
    return verdict != m_verdicts.end() ? verdict->second : NetAction_Allow;
  }

  static NetAction RealFilter(FilterCall call, CFilter& filter, const ConnectionRecordPtr& record,
                              const CStreamBuffer* chunk) {
    switch (call) {
      case FilterCall::ConnectInbound:
        return filter.ConnectInbound(*record);
      case FilterCall::ConnectOutbound:
        return filter.ConnectOutbound(*record);
      case FilterCall::InspectInbound:
        return filter.InspectInbound(*record, *chunk);
      case FilterCall::InspectOutbound:
        return filter.InspectOutbound(*record, *chunk);
      case FilterCall::InspectTlsHello:
        return filter.InspectTlsHello(*record, *chunk);
      case FilterCall::ShouldRedirect:
        return filter.ShouldRedirectConnection(*record);
    }
    return NetAction_Error;
  }

  void Answer(FilterCall call, NetAction verdict,
              std::function<void(const ConnectionRecordPtr&)> hook = nullptr) {
    std::lock_guard guard(m_lock);
    m_verdicts[call] = verdict;
    if (hook) m_hooks[call] = std::move(hook);
  }
  int Asked(FilterCall call) {
    std::lock_guard guard(m_lock);
    return m_asked[call];
  }

  std::size_t Open(bool outbound, std::uint16_t port = 80) {
    SimConnect plan;
    plan.direction = outbound ? FW_DIRECTION_OUTBOUND : FW_DIRECTION_INBOUND;
    plan.processId = 1234;
    plan.remoteAddress = V4(93, 184, 216, 34);
    plan.remotePort = port;
    return m_h.sim.Connect(plan);
  }

  testing::ScriptedFilters m_filters;
  std::shared_ptr<CSessionManager> m_sessions = std::make_shared<CSessionManager>(m_filters.Factory());
  std::optional<CStreamInspector> m_inspector;
  EngineHarness m_h;  // stops before the inspector goes

  std::mutex m_lock;
  std::map<FilterCall, NetAction> m_verdicts;
  std::map<FilterCall, std::function<void(const ConnectionRecordPtr&)>> m_hooks;
  std::map<FilterCall, int> m_asked;
  std::vector<std::string> m_chunks;
  bool m_realFilter = false;
  std::map<FilterCall, NetAction> m_realVerdicts;
};

TEST(StreamInspectorParse, IPv4Text) {
  struct Case {
    const wchar_t* text;
    std::optional<std::array<int, 4>> bytes;
  } const cases[] = {
      {L"127.0.0.1", std::array<int, 4>{127, 0, 0, 1}},
      {L"255.255.255.255", std::array<int, 4>{255, 255, 255, 255}},
      {L"", std::nullopt},
      {L"1.2.3", std::nullopt},
      {L"1.2.3.4.5", std::nullopt},
      {L"256.1.1.1", std::nullopt},
      {L"1..2.3", std::nullopt},
      {L"1.2.3.4 ", std::nullopt},
      {L"a.b.c.d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.text));
    const auto address = ParseIPv4Address(c.text);
    ASSERT_EQ(address.has_value(), c.bytes.has_value());
    if (!address) continue;
    EXPECT_EQ(address->ipVersion, FW_IP_VERSION_4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(address->bytes[i], (*c.bytes)[i]);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(address->bytes[i], 0);
  }
}

// IPv6 connections are named and redirected by their address like IPv4
// ones.
TEST(StreamInspectorParse, IPv6TextBothWays) {
  struct Case {
    const wchar_t* text;
    bool parses;
    const wchar_t* shortest;  // the text of the parsed address
  } const cases[] = {
      {L"::1", true, L"::1"},
      {L"2001:db8:0:0:0:0:0:2", true, L"2001:db8::2"},
      {L"1.2.3.4", true, L"1.2.3.4"},
      {L"::ffff:1.2.3.4", true, L"::ffff:1.2.3.4"},
      {L"[::1]", false, nullptr},
      {L"::1%lo", false, nullptr},
      {L"1::2::3", false, nullptr},
      {L"", false, nullptr},
  };
  for (const Case& c : cases) {
    const auto address = ParseIPAddress(c.text);
    ASSERT_EQ(address.has_value(), c.parses) << c.text;
    if (address) {
      EXPECT_EQ(NrvFire::FormatIPAddress(*address), c.shortest) << c.text;
    }
  }
}

TEST_F(StreamInspectorTest, ConnectVerdictsBecomeEngineActions) {
  enum class State { None, Terminated, Whitelisted };
  struct Row {
    const char* name;
    State state;
    NetAction verdict;
    SimVerdict expected;
    bool chunksInspected;
    bool filterAsked;
  } const rows[] = {
      {"record whitelisted", State::Whitelisted, NetAction_BlockAndReset, SimVerdict::kConnect, false, false},
      {"error", State::None, NetAction_Error, SimVerdict::kReset, false, true},
      {"block and reset", State::None, NetAction_BlockAndReset, SimVerdict::kReset, false, true},
      {"absorb", State::None, NetAction_Absorb, SimVerdict::kAbsorb, false, true},
      {"redirect: no action", State::None, NetAction_Redirect, SimVerdict::kConnect, true, true},
      {"allow", State::None, NetAction_Allow, SimVerdict::kConnect, true, true},
      {"none", State::None, NetAction_None, SimVerdict::kConnect, true, true},
      {"continue", State::None, NetAction_Continue, SimVerdict::kConnect, true, true},
      {"terminate as a verdict", State::None, NetAction_Terminate, SimVerdict::kConnect, true, true},
      // Last: a blocked process stays blocked.
      {"record terminated", State::Terminated, NetAction_Allow, SimVerdict::kReset, false, false},
  };
  for (const Row& row : rows) {
    for (const bool outbound : {true, false}) {
      // Whitelisting before the connect callback needs the redirect
      // callback, which only outbound connections have.
      if (row.state == State::Whitelisted && !outbound) continue;
      SCOPED_TRACE(std::string(row.name) + (outbound ? " outbound" : " inbound"));
      const FilterCall call = outbound ? FilterCall::ConnectOutbound : FilterCall::ConnectInbound;
      const int askedBefore = Asked(call);
      Answer(call, row.verdict);
      Answer(FilterCall::ShouldRedirect, NetAction_Allow, [&row](const ConnectionRecordPtr& record) {
        record->m_action.store(row.state == State::Whitelisted ? NetAction_Whitelist : record->m_action.load());
      });
      if (row.state == State::Terminated) m_inspector->BlockConnectionsByProcessId(1234);

      const std::size_t c = Open(outbound);
      const SimRecord record = m_h.sim.Record(c);
      EXPECT_EQ(record.decision.kind, row.expected);
      EXPECT_EQ(record.decision.inspectData, row.chunksInspected);
      EXPECT_EQ(Asked(call) - askedBefore, row.filterAsked ? 1 : 0);
      m_h.sim.Close(c);
      EXPECT_EQ(m_inspector->Connections().Count(), 0u);  // the close freed the record
    }
  }
}


TEST_F(StreamInspectorTest, ChunkVerdictsBecomeEngineActions) {
  // Data of no request (a first line of a token would be held to its end).
  const std::string chunk(100, '\x01');
  const std::string shortReply = "HTTP/1.1 302 Found\r\nLocation: http://denied.test/\r\n\r\n";  // under 100 bytes
  const std::string longReply = shortReply + std::string(300 - shortReply.size(), 'x');
  const std::string tooLong(IStreamInspectSink::kMaxInjectionBytes + 1, 'x');
  enum class State { None, Killed, Whitelisted };
  struct Row {
    const char* name;
    State state;
    NetAction verdict;
    const std::string* replacement;
    bool chunkPasses;
    bool reset;
  } const rows[] = {
      {"user's connections killed", State::Killed, NetAction_Allow, nullptr, false, true},
      {"record whitelisted", State::Whitelisted, NetAction_BlockAndReset, nullptr, true, false},
      {"error", State::None, NetAction_Error, nullptr, false, true},
      {"block and reset", State::None, NetAction_BlockAndReset, nullptr, false, true},
      {"absorb", State::None, NetAction_Absorb, nullptr, false, false},
      {"redirect, shorter replacement", State::None, NetAction_Redirect, &shortReply, false, false},
      {"redirect, longer replacement", State::None, NetAction_Redirect, &longReply, false, false},
      {"redirect, injection refused", State::None, NetAction_Redirect, &tooLong, false, true},
      {"allow", State::None, NetAction_Allow, nullptr, true, false},
      {"none", State::None, NetAction_None, nullptr, true, false},
  };
  for (const Row& row : rows) {
    for (const bool fromProgram : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (fromProgram ? " outbound" : " inbound"));
      const FilterCall call = fromProgram ? FilterCall::InspectOutbound : FilterCall::InspectInbound;
      const int askedBefore = Asked(call);
      Answer(call, row.verdict, [&row](const ConnectionRecordPtr& record) {
        if (row.replacement != nullptr) {
          record->SetRedirectStream(NetAction_Redirect, CR_WebRequest, *row.replacement, 80, "denied");
        }
      });
      const std::size_t c = Open(true);
      ASSERT_EQ(m_h.sim.Record(c).decision.kind, SimVerdict::kConnect);
      ASSERT_EQ(m_inspector->Connections().Count(), 1u);
      const std::uint64_t id = m_inspector->Connections().Snapshot()[0]->m_id;
      if (row.state == State::Killed) m_inspector->KillConnections(kKidSid);
      if (row.state == State::Whitelisted) m_inspector->Connections().SetActionById(id, NetAction_Whitelist);

      if (fromProgram) {
        m_h.sim.Send(c, chunk);
      } else {
        m_h.sim.Receive(c, chunk);
      }
      const SimRecord record = m_h.sim.Record(c);
      const bool asked = row.state == State::None;
      EXPECT_EQ(Asked(call) - askedBefore, asked ? 1 : 0);
      const std::string& toward = fromProgram ? record.toRemote : record.toProgram;
      const bool injected = row.replacement != nullptr && !row.reset;
      // The replacement goes in exactly as the filter made it.
      std::string expected = injected ? *row.replacement : "";
      if (row.chunkPasses) expected += chunk;
      EXPECT_EQ(toward, expected);
      EXPECT_EQ(record.reset, row.reset);
      m_h.sim.Close(c);
      EXPECT_EQ(m_inspector->Connections().Count(), 0u);
    }
  }
  std::lock_guard guard(m_lock);
  ASSERT_FALSE(m_chunks.empty());
  EXPECT_EQ(m_chunks.front(), chunk);
}

// The debug log's line for each verdict the engine is told, as a connect
// callback and as a chunk callback write it.
TEST_F(StreamInspectorTest, EachVerdictsLineNamesTheEngineAction) {
  const testing::CoreLogCapture log;
  const auto lines = [&log](const std::string& text) { return log.Count("-- Status: " + text + " PROCESS_ID("); };
  const std::string connect = "[KSD_WSS] CStreamInspector::Connect() - pIo->GetActionHandler()->SetAction()  NrvFire::";
  const std::string inspect = "CStreamInspector::Inspect() - pIo->GetActionHandler()->SetAction() -  ";
  const std::string shortReply = "HTTP/1.1 302 Found\r\nLocation: http://denied.test/\r\n\r\n";
  struct Row {
    const char* name;
    NetAction verdict;
    const std::string* replacement;  // a redirect's
    std::string connectLine;         // empty: none
    std::string inspectLine;
  } const rows[] = {
      {"block", NetAction_BlockAndReset, nullptr, connect + "FW_ACTION_BLOCK_AND_RESET_CONNECTION",
       "[KSD_WSS]  " + inspect + "FW_ACTION_BLOCK_AND_RESET_CONNECTION"},
      {"error", NetAction_Error, nullptr, connect + "FW_ACTION_BLOCK_AND_RESET_CONNECTION",
       "[KSD_WSS]  " + inspect + "FW_ACTION_BLOCK_AND_RESET_CONNECTION"},
      {"absorb", NetAction_Absorb, nullptr, connect + "FW_ACTION_ABSORB", "[KSD_WSS] " + inspect + "FW_ACTION_ABSORB"},
      {"allow", NetAction_Allow, nullptr, connect + "FW_ACTION_ALLOW",
       "[KSD_WSS]  " + inspect + " NrvFire::FW_ACTION_ALLOW"},
      {"any other code allows", NetAction_Continue, nullptr, connect + "FW_ACTION_ALLOW",
       "[KSD_WSS]  " + inspect + " NrvFire::FW_ACTION_ALLOW"},
      {"redirect injected", NetAction_Redirect, &shortReply, "", "[KSD_WSS]  " + inspect + "FW_ACTION_ABSORB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      SCOPED_TRACE("connect");
      const std::size_t before = row.connectLine.empty() ? 0 : lines(row.connectLine);
      Answer(FilterCall::ConnectOutbound, row.verdict);
      const std::size_t c = Open(true);
      if (!row.connectLine.empty()) {
        EXPECT_EQ(lines(row.connectLine), before + 1);
      }
      m_h.sim.Close(c);
    }
    {
      SCOPED_TRACE("chunk");
      const std::size_t before = lines(row.inspectLine);
      Answer(FilterCall::ConnectOutbound, NetAction_Allow);
      Answer(FilterCall::InspectOutbound, row.verdict, [&row](const ConnectionRecordPtr& record) {
        if (row.replacement != nullptr) {
          record->SetRedirectStream(NetAction_Redirect, CR_WebRequest, *row.replacement, 80, "denied");
        }
      });
      const std::size_t c = Open(true);
      m_h.sim.Send(c, std::string(100, '\x01'));
      EXPECT_EQ(lines(row.inspectLine), before + 1);
      m_h.sim.Close(c);
    }
  }
  // No line carries an action's name cut off from its text.
  EXPECT_EQ(log.Text().find("NrvFire::. "), std::string::npos);
}

TEST_F(StreamInspectorTest, ConnectionRedirects) {
  struct Row {
    const char* name;
    const wchar_t* address;
    bool keepForMailProxy;
    bool redirected;
    bool reset;
    std::size_t listedAfterConnect;
  } const rows[] = {
      {"to the local mail proxy, record kept", L"127.0.0.1", true, true, false, 1},
      {"to another address, record freed", L"10.1.2.3", false, true, false, 0},
      // An SSL search whose plain host could not be found gives no address:
      // the connection is reset, never sent to 0.0.0.0 or let through.
      {"no address", L"", false, false, true, 1},
      {"not an address", L"denied.test", false, false, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int connectsBefore = Asked(FilterCall::ConnectOutbound);
    Answer(FilterCall::ShouldRedirect, NetAction_Redirect, [&row](const ConnectionRecordPtr& record) {
      record->SetConnectionRedirect(CR_MailProxyRedirect, row.address, 5100, "mail");
      record->m_keepForMailProxy.store(row.keepForMailProxy);
    });
    const std::size_t c = Open(true, 110);
    const SimRecord record = m_h.sim.Record(c);
    EXPECT_EQ(record.decision.redirected, row.redirected);
    EXPECT_EQ(record.reset, row.reset);
    if (row.redirected) {
      EXPECT_EQ(NrvFire::FormatIPv4Address(record.decision.target), row.address);
      EXPECT_EQ(record.decision.targetPort, 5100);
    }
    EXPECT_EQ(m_inspector->Connections().Count(), row.listedAfterConnect);
    // A failed redirect never reaches the filter's connect decision.
    if (!row.redirected) {
      EXPECT_EQ(Asked(FilterCall::ConnectOutbound), connectsBefore);
    }
    m_h.sim.Close(c);
    EXPECT_EQ(m_inspector->Connections().Count(), 0u);
  }
}

TEST_F(StreamInspectorTest, ABlockAndResetRedirectVerdictResetsTheConnection) {
  // Mail filtering is on and the user's mail proxy cannot listen: the
  // filter's "block and reset" must stop the connection, not pass it.
  Answer(FilterCall::ShouldRedirect, NetAction_BlockAndReset);
  for (const std::uint16_t port : {110, 25, 587}) {
    SCOPED_TRACE(port);
    const int connectsBefore = Asked(FilterCall::ConnectOutbound);
    const std::size_t c = Open(true, port);
    const SimRecord record = m_h.sim.Record(c);
    EXPECT_FALSE(record.decision.redirected);
    EXPECT_EQ(record.decision.kind, SimVerdict::kReset);
    EXPECT_EQ(Asked(FilterCall::ConnectOutbound), connectsBefore);
    m_h.sim.Close(c);
  }
}

TEST_F(StreamInspectorTest, UsersWithoutAFilter) {
  // root has a session without a filter: allowed, not filtered, no record.
  ASSERT_NE(m_sessions->CreateWindowsSession(L"pc\\root", L"S-1-5-18", 0, LogonType_Interactive), nullptr);
  m_h.processes->Add(platform::nrvfire::ProcessFacts{77, L"/usr/sbin/daemon", 0});
  // A user with no session whose account does not exist: blocked.
  m_h.processes->Add(platform::nrvfire::ProcessFacts{78, L"/tmp/ghost", 3999999999u});
  // Root and a system account without any session yet pass from their
  // first connection on.
  m_h.processes->Add(platform::nrvfire::ProcessFacts{79, L"/usr/bin/curl", 0});
  m_h.processes->Add(platform::nrvfire::ProcessFacts{80, L"/usr/sbin/cron", 1});
  struct Row {
    std::uint32_t pid;
    SimVerdict expected;
  } const rows[] = {{77, SimVerdict::kConnect}, {78, SimVerdict::kReset}, {79, SimVerdict::kConnect},
                    {80, SimVerdict::kConnect}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid);
    SimConnect plan;
    plan.processId = row.pid;
    plan.remoteAddress = V4(10, 0, 0, 1);
    const std::size_t c = m_h.sim.Connect(plan);
    EXPECT_EQ(m_h.sim.Record(c).decision.kind, row.expected);
    EXPECT_FALSE(m_h.sim.Record(c).decision.inspectData);
    EXPECT_EQ(m_inspector->Connections().Count(), 0u);
    m_h.sim.Close(c);
  }
  EXPECT_EQ(Asked(FilterCall::ConnectOutbound), 0);
  EXPECT_EQ(Asked(FilterCall::ShouldRedirect), 0);

  // With no session at all nobody is filtered, the unknown user neither.
  m_sessions->DestroySession(kKidSid);
  m_sessions->DestroySession(L"S-1-5-18");
  SimConnect plan;
  plan.direction = FW_DIRECTION_OUTBOUND;
  plan.processId = 78;
  plan.remoteAddress = V4(10, 0, 0, 1);
  const std::size_t c = m_h.sim.Connect(plan);
  EXPECT_EQ(m_h.sim.Record(c).decision.kind, SimVerdict::kConnect);
  EXPECT_EQ(m_inspector->Connections().Count(), 0u);
  m_h.sim.Close(c);
}

// A member's programs while she has no logon session (her cron jobs, what
// she left running at her logout) are refused before her filter is asked;
// accounts that are no members keep what they had. Who is a member is
// root's record: two connections, the first of which has the logons read
// again and the second not, meet the same answer, and neither makes a
// session, a filter or a record for her.
TEST_F(StreamInspectorTest, AMembersConnectionsWithoutALogonAreRefused) {
  constexpr std::uint32_t kKidUid = 1000;
  // The login records' logon process of the kid, where a row lists her.
  platform::process::FakeProc proc(testkit::MakeTempDir("proc"));
  auto login = platform::process::MakeFakeProcess(4242, "/bin/login", "login");
  login.uid = kKidUid;
  login.auditSession = 9;
  proc.Add(login);
  const std::filesystem::path records = platform::session::LoginRecordsFile();
  std::filesystem::create_directories(records.parent_path());
  const auto teenLoggedOn = [](CSessionManager& s) {
    s.CreateWindowsSession(L"pc\\teen", L"S-1-22-1-1001", 3, LogonType_Interactive);
  };

  struct Row {
    const char* what;
    Membership recorded;  // by an earlier run
    std::function<void(CSessionManager&)> arrange;
    bool listed;  // the login records name her
    SimVerdict expected;
    bool asked;  // her filter
    Membership after;
  } const rows[] = {
      {"logged on", Membership::kNone,
       [](CSessionManager& s) { s.CreateWindowsSession(L"pc\\kid", kKidSid, 2, LogonType_Interactive); }, false,
       SimVerdict::kConnect, true, Membership::kMember},
      {"logged off", Membership::kNone,
       [](CSessionManager& s) {
         s.CreateWindowsSession(L"pc\\kid", kKidSid, 2, LogonType_Interactive);
         s.OnSessionChange(2, false);
       },
       false, SimVerdict::kReset, false, Membership::kMember},
      {"logged off, filtering off at her client", Membership::kNone,
       [](CSessionManager& s) {
         s.CreateWindowsSession(L"pc\\kid", kKidSid, 2, LogonType_Interactive);
         s.OnSessionChange(2, false);
         s.UpdateClientState(kKidSid, ClientState_Disabled);
       },
       false, SimVerdict::kConnect, true, Membership::kUnfiltered},
      {"a member not met since the start, nobody logged on", Membership::kMember, [](CSessionManager&) {}, false,
       SimVerdict::kReset, false, Membership::kMember},
      {"a member not met since the start, somebody else logged on", Membership::kMember, teenLoggedOn, false,
       SimVerdict::kReset, false, Membership::kMember},
      {"no member, nobody logged on: as before", Membership::kNone, [](CSessionManager&) {}, false,
       SimVerdict::kConnect, false, Membership::kNone},
      {"no member, somebody else logged on", Membership::kNone, teenLoggedOn, false, SimVerdict::kConnect, false,
       Membership::kNone},
      {"the parent's own account, somebody else logged on", Membership::kUnfiltered, teenLoggedOn, false,
       SimVerdict::kConnect, false, Membership::kUnfiltered},
      {"a member logged on before the session watch said so", Membership::kMember, teenLoggedOn, true,
       SimVerdict::kConnect, true, Membership::kMember},
      {"her first logon, before the session watch said so", Membership::kNone, teenLoggedOn, true,
       SimVerdict::kConnect, true, Membership::kMember},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMemberRecordsKey);
    RecordMembership(kKidSid, row.recorded);
    std::vector<platform::session::LoginRecord> listed;
    if (row.listed) listed.push_back({"kid-x", "tty2", 4242});
    ASSERT_TRUE(platform::session::WriteLoginRecords(records, listed));
    m_sessions = std::make_shared<CSessionManager>(m_filters.Factory());
    row.arrange(*m_sessions);
    const bool known = !m_sessions->IsUnknownUser(kKidSid);

    for (const char* connection : {"first, the logons read again", "second, within the second after"}) {
      SCOPED_TRACE(connection);
      const int askedBefore = Asked(FilterCall::ConnectOutbound);
      const std::size_t c = Open(true);
      EXPECT_EQ(m_h.sim.Record(c).decision.kind, row.expected);
      EXPECT_EQ(Asked(FilterCall::ConnectOutbound) - askedBefore, row.asked ? 1 : 0);
      m_h.sim.Close(c);
    }
    EXPECT_EQ(ReadMembership(kKidSid), row.after);
    if (!known && !row.listed) {
      EXPECT_TRUE(m_sessions->IsUnknownUser(kKidSid)) << "a connection made her a session";
    }
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMemberRecordsKey);
}

TEST_F(StreamInspectorTest, BlockedProcessStaysBlocked) {
  const std::size_t before = Open(true);
  ASSERT_EQ(m_h.sim.Record(before).decision.kind, SimVerdict::kConnect);
  // Process 0 is no process: blocking it blocks nothing.
  m_inspector->BlockConnectionsByProcessId(0);
  EXPECT_TRUE(m_inspector->BlockedProcesses().empty());
  m_inspector->BlockConnectionsByProcessId(1234);
  EXPECT_EQ(m_inspector->BlockedProcesses(), std::vector<std::uint64_t>{1234});
  // The open connection is reset at its next chunk, later ones at once.
  m_h.sim.Send(before, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(m_h.sim.Record(before).reset);
  for (const bool outbound : {true, false}) {
    const std::size_t c = Open(outbound);
    EXPECT_EQ(m_h.sim.Record(c).decision.kind, SimVerdict::kReset);
  }
  EXPECT_EQ(Asked(FilterCall::ConnectOutbound), 1);
  EXPECT_EQ(Asked(FilterCall::ConnectInbound), 0);
}

TEST_F(StreamInspectorTest, UserFilterDecidesAPlainConnection) {
  m_realFilter = true;
  const std::size_t c = Open(true, 8080);
  const SimRecord record = m_h.sim.Record(c);
  EXPECT_EQ(Asked(FilterCall::ShouldRedirect), 1);
  // Whatever the filter of a user whose client has not logged in yet says,
  // the engine does what it means.
  const NetAction verdict = m_realVerdicts[FilterCall::ConnectOutbound];
  const bool blocked = verdict == NetAction_BlockAndReset || verdict == NetAction_Error;
  EXPECT_EQ(record.decision.kind, blocked ? SimVerdict::kReset
                                     : verdict == NetAction_Absorb ? SimVerdict::kAbsorb
                                                                   : SimVerdict::kConnect);
  EXPECT_EQ(Asked(FilterCall::ConnectOutbound), 1);
  ASSERT_EQ(m_inspector->Connections().Count(), 1u);
  const ConnectionRecordPtr listed = m_inspector->Connections().Snapshot()[0];
  EXPECT_EQ(listed->m_sid, kKidSid);
  EXPECT_EQ(listed->m_address, L"93.184.216.34");
  EXPECT_EQ(listed->m_port, 8080);
  EXPECT_EQ(listed->m_processId, 1234u);
  EXPECT_EQ(listed->m_app, L"/usr/bin/firefox");
  EXPECT_FALSE(listed->m_isSSL);
  EXPECT_EQ(listed->m_pFilter, m_sessions->FindFilter(kKidSid));
  m_h.sim.Close(c);
}

// Requests on a plain HTTP connection, with a filter that answers every
// request for "/blocked" itself: what reaches the server and the program.
TEST_F(StreamInspectorTest, EveryRequestIsDecidedAndOurAnswerFollowsTheServersAnswers) {
  // The hook runs under the fixture's lock, just after the chunk was noted.
  Answer(FilterCall::InspectOutbound, NetAction_Allow, [this](const ConnectionRecordPtr& record) {
    if (m_chunks.back().find(" /blocked ") != std::string::npos) {
      record->SetRedirectStream(NetAction_Redirect, CR_WebRequest, "DENIED", 80, "cat");
    }
  });
  const std::string ok = "GET /ok HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string head = "HEAD /ok HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string blocked = "GET /blocked HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";

  {
    SCOPED_TRACE("a head in pieces goes out whole once complete");
    const std::size_t c = Open(true);
    m_h.sim.Send(c, ok.substr(0, 5));
    m_h.sim.Send(c, ok.substr(5, 20));
    EXPECT_EQ(m_h.sim.Record(c).toRemote, "");
    m_h.sim.Send(c, ok.substr(25));
    EXPECT_EQ(m_h.sim.Record(c).toRemote, ok);
    m_h.sim.Send(c, blocked.substr(0, 30));
    m_h.sim.Send(c, blocked.substr(30));
    const SimRecord record = m_h.sim.Record(c);
    EXPECT_EQ(record.toRemote, ok);
    EXPECT_EQ(record.toProgram, "");  // the answer to /ok is still due
    m_h.sim.Close(c);
  }
  {
    SCOPED_TRACE("our answer waits for the server's answers before it, however they come");
    const std::size_t c = Open(true);
    m_h.sim.Send(c, ok + head + blocked + ok);
    EXPECT_EQ(m_h.sim.Record(c).toRemote, ok + head);
    m_h.sim.Receive(c, answer + "ab");
    m_h.sim.Receive(c, "cd" + answer);  // the end of the first, the whole answer to HEAD
    SimRecord record = m_h.sim.Record(c);
    EXPECT_EQ(record.toProgram, answer + "abcd" + answer + "DENIED");
    EXPECT_TRUE(record.programShut);
    EXPECT_FALSE(record.reset);
    // Nothing more either way.
    m_h.sim.Receive(c, "late");
    m_h.sim.Send(c, ok);
    record = m_h.sim.Record(c);
    EXPECT_EQ(record.toProgram, answer + "abcd" + answer + "DENIED");
    EXPECT_EQ(record.toRemote, ok + head);
    m_h.sim.Close(c);
  }
  {
    SCOPED_TRACE("a blocked request with no answer due is answered at once");
    const std::size_t c = Open(true);
    m_h.sim.Send(c, blocked + ok);
    const SimRecord record = m_h.sim.Record(c);
    EXPECT_EQ(record.toRemote, "");
    EXPECT_EQ(record.toProgram, "DENIED");
    EXPECT_TRUE(record.programShut);
    m_h.sim.Close(c);
  }
  {
    SCOPED_TRACE("a connection exempted while a head is held gets the head out first");
    const std::size_t c = Open(true);
    m_h.sim.Send(c, blocked.substr(0, 10));
    EXPECT_EQ(m_h.sim.Record(c).toRemote, "");
    m_inspector->Connections().SetActionById(m_inspector->Connections().Snapshot().back()->m_id, NetAction_Whitelist);
    m_h.sim.Send(c, blocked.substr(10));
    EXPECT_EQ(m_h.sim.Record(c).toRemote, blocked);
    m_h.sim.Close(c);
  }
  {
    SCOPED_TRACE("a head that never ends within the bound resets the connection");
    const std::size_t c = Open(true);
    m_h.sim.Send(c, "GET /ok HTTP/1.1\r\nX: ");
    m_h.sim.Send(c, std::string(kMaxHttpHead, 'x'));
    const SimRecord record = m_h.sim.Record(c);
    EXPECT_TRUE(record.reset);
    EXPECT_EQ(record.toRemote, "");
    m_h.sim.Close(c);
  }
}

// A chunk that completes a request or an answer is marked as a message's
// end (its sender now waits for the other side); every other chunk is not.
TEST_F(StreamInspectorTest, ChunksThatEndARequestOrAnAnswerAreMarked) {
  const std::string get = "GET /ok HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string post = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST /up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  struct Step {
    bool outbound;
    std::string bytes;
    bool marked;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } const cases[] = {
      {"a GET head whole", {{true, get, true}}},
      {"a GET head in two pieces", {{true, get.substr(0, 12), false}, {true, get.substr(12), true}}},
      {"a POST head, then its body", {{true, post, false}, {true, "he", false}, {true, "llo", true}}},
      {"a POST head with its body", {{true, post + "hello", true}}},
      {"a chunked body", {{true, chunked, false}, {true, "5\r\nhello\r\n", false}, {true, "0\r\n\r\n", true}}},
      {"a whole request and the start of the next", {{true, get + get.substr(0, 9), false}, {true, get.substr(9), true}}},
      {"an answer by its length in two pieces",
       {{true, get, true}, {false, sized + "ab", false}, {false, "cd", true}}},
      {"an answer whole, and the next one's start", {{true, get + get, true}, {false, sized + "abcdHTTP/1.1", false}}},
      {"an answer that ends at the close", {{true, get, true}, {false, "HTTP/1.1 200 OK\r\n\r\nabc", false}}},
      {"not HTTP", {{true, std::string("\x00\x00\x00\x05hello", 9), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t conn = Open(true);
    std::vector<FW_DIRECTION> expected;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.bytes);
      if (step.outbound) {
        m_h.sim.Send(conn, step.bytes);
      } else {
        m_h.sim.Receive(conn, step.bytes);
      }
      if (step.marked) expected.push_back(step.outbound ? FW_DIRECTION_OUTBOUND : FW_DIRECTION_INBOUND);
      const SimRecord record = m_h.sim.Record(conn);
      EXPECT_FALSE(record.reset);
      EXPECT_EQ(record.messageEnds, expected);
    }
    m_h.sim.Close(conn);
  }
}

// A connection that opens with a TLS hello, on any port: the hello is held
// however it is cut and decided whole before a byte of it goes out; a block
// resets, an allow lets it and the encrypted rest pass unasked.
TEST_F(StreamInspectorTest, ATlsHelloIsDecidedWholeBeforeItGoesOut) {
  const std::string hello = testing::ClientHello("blocked.test");
  const std::string rest = std::string("\x17\x03\x03\x00\x03", 5) + "abc";
  for (const NetAction verdict : {NetAction_BlockAndReset, NetAction_Allow}) {
    SCOPED_TRACE(verdict);
    Answer(FilterCall::InspectTlsHello, verdict);
    const int before = Asked(FilterCall::InspectTlsHello);
    m_chunks.clear();
    const std::size_t conn = Open(true, 8443);
    m_h.sim.Send(conn, hello.substr(0, 30));
    EXPECT_EQ(m_h.sim.Record(conn).toRemote, "");
    m_h.sim.Send(conn, hello.substr(30) + rest);
    EXPECT_EQ(Asked(FilterCall::InspectTlsHello), before + 1);
    ASSERT_FALSE(m_chunks.empty());
    EXPECT_EQ(m_chunks.front(), hello);
    const SimRecord record = m_h.sim.Record(conn);
    if (verdict == NetAction_Allow) {
      EXPECT_FALSE(record.reset);
      EXPECT_EQ(record.toRemote, hello + rest);
      m_h.sim.Send(conn, rest);
      EXPECT_EQ(Asked(FilterCall::InspectTlsHello), before + 1);
    } else {
      EXPECT_TRUE(record.reset);
      EXPECT_EQ(record.toRemote, "");
    }
    m_h.sim.Close(conn);
  }
}

// Heads a server may read otherwise never reach it: the connection resets.
TEST_F(StreamInspectorTest, AHeadThatCannotBeReadWithCertaintyResets) {
  const std::string ok = "GET /ok HTTP/1.1\r\nHost: a.test\r\n\r\n";
  for (const std::string& bytes : {std::string("GET  /blocked HTTP/1.1\r\nHost: a.test\r\n\r\n"),
                                   std::string("GET /blocked\r\n\r\n"), ok + "GET\t/blocked HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(bytes);
    const std::size_t conn = Open(true);
    m_h.sim.Send(conn, bytes);
    const SimRecord record = m_h.sim.Record(conn);
    EXPECT_TRUE(record.reset);
    EXPECT_EQ(record.toRemote.find("blocked"), std::string::npos);
    m_h.sim.Close(conn);
  }
}

// The body of a long answer goes on without a chunk callback for every
// piece, short of its last byte: the answer's end is still seen, and our
// answer to a blocked request behind it goes in right after it. A
// connection whose every inbound byte the filter may act on (a monitored
// one) keeps a callback per chunk.
TEST_F(StreamInspectorTest, ALongBodyPassesUnaskedAndOurAnswerStillFollowsIt) {
  bool monitored = false;
  Answer(FilterCall::InspectOutbound, NetAction_Allow, [this, &monitored](const ConnectionRecordPtr& record) {
    if (m_chunks.back().find(" /blocked ") != std::string::npos) {
      record->SetRedirectStream(NetAction_Redirect, CR_WebRequest, "DENIED", 80, "cat");
    }
    record->m_monitored = monitored;
  });
  const std::string ok = "GET /big HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string blocked = "GET /blocked HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 >> 3);
  // The head with the body's first bytes, two long pieces, the last byte.
  const std::vector<std::string> pieces = {head + body.substr(0, 1000), body.substr(1000, 50000),
                                           body.substr(51000, 48999), body.substr(99999)};
  struct Case {
    const char* what;
    bool monitored;
    bool blockedBehind;
    int inboundAsked;  // the filter's inbound calls
    std::string toProgram;
  } const cases[] = {
      {"a download", false, false, 2, head + body},
      {"a monitored download", true, false, 4, head + body},
      {"a blocked request behind the download", false, true, 0, head + body + "DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    monitored = c.monitored;
    const int askedBefore = Asked(FilterCall::InspectInbound);
    const std::size_t conn = Open(true);
    m_h.sim.Send(conn, c.blockedBehind ? ok + blocked : ok);
    for (const std::string& piece : pieces) m_h.sim.Receive(conn, piece);
    const SimRecord record = m_h.sim.Record(conn);
    EXPECT_EQ(record.toRemote, ok);
    EXPECT_EQ(record.toProgram.size(), c.toProgram.size());
    EXPECT_TRUE(record.toProgram == c.toProgram);
    EXPECT_EQ(record.programShut, c.blockedBehind);
    EXPECT_EQ(Asked(FilterCall::InspectInbound) - askedBefore, c.inboundAsked);
    m_h.sim.Close(conn);
  }
}

TEST_F(StreamInspectorTest, RegistrationResults) {
  CStreamInspector other;
  EXPECT_EQ(other.RegisterPlugin(nullptr), static_cast<std::int32_t>(0x80000005u));
  // The id is taken by the fixture's inspector already.
  EXPECT_EQ(other.RegisterPlugin(m_h.control), FWSTATUS_ALREADY_EXISTS);
  EXPECT_EQ(m_inspector->GetUserSidOfProcess(1234), kKidSid);
  EXPECT_EQ(m_inspector->GetUserSidOfProcess(999999), L"");
  EXPECT_EQ(CStreamInspector().GetUserSidOfProcess(1234), L"");  // no control object
}

}  // namespace
}  // namespace core::service
