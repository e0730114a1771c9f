// The inspector under load: many engine threads at once, while the request
// pipe ends a user's connections and blocks a process, the client's logout
// sweeps whitelisted records, and the plug-in registration comes and goes.
// The checks are on what must hold whatever the interleaving, never on
// timings.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/service/session/testing/session_test_support.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/nrvfire/engine/testing/engine_test_support.h"

namespace core::service {
namespace {

using namespace NrvFire;
using platform::nrvfire::ProcessFacts;
using platform::nrvfire::SimConnect;
using platform::nrvfire::SimRecord;
using platform::nrvfire::testing::EngineHarness;
using platform::nrvfire::testing::V4;
using SimVerdict = platform::nrvfire::FlowVerdict::Kind;

constexpr wchar_t kStressKidSid[] = L"S-1-22-1-1000";
constexpr wchar_t kTeenSid[] = L"S-1-22-1-1001";
constexpr std::uint32_t kKidBrowser = 1234;  // the harness's browser, uid 1000
constexpr std::uint32_t kTeenChat = 2000;    // uid 1001; its records get whitelisted and swept
constexpr std::uint32_t kTeenGame = 3000;    // uid 1001; blocked midway

constexpr int kWorkers = 6;

void CallStressInspectorForAll(IRuleBuilder* rules, IPolicyBuilder* policy) {
  platform::nrvfire::testing::CallForAll(kStreamInspectorPluginId, rules, policy);
}

// Who opens a connection, which way, to which port.
struct FlowKind {
  std::uint32_t pid;
  bool outbound;
  std::uint16_t port;
};

// Port 110 is sent to the mail proxy by the filter.
constexpr FlowKind kKinds[] = {
    {kKidBrowser, true, 80}, {kTeenChat, true, 80},  {kTeenGame, true, 80},    {kKidBrowser, false, 443},
    {kTeenChat, true, 110},  {kTeenGame, true, 110}, {kKidBrowser, true, 443}, {kTeenChat, false, 80},
};
constexpr int kKindCount = static_cast<int>(std::size(kKinds));

// What a worker thread saw of one connection.
struct FlowSeen {
  std::size_t handle = 0;
  std::uint32_t pid = 0;
  bool inspected = false;         // the engine shows its chunks to the inspector
  bool listedBeforeKill = false;  // its connect had returned before the kill began
  bool openedAfterBlock = false;  // its connect began after the block returned
  bool chunkAfterKill = false;    // a chunk went in after the kill returned
  bool chunkAfterBlock = false;
  bool closed = false;
};

class StreamInspectorStressTest : public ::testing::Test {
 protected:
  StreamInspectorStressTest() {
    StreamInspectorParts parts;
    parts.sessions = [this] { return m_sessions; };
    parts.askFilter = [this](FilterCall call, CFilter&, const ConnectionRecordPtr& record, const CStreamBuffer*) {
      return Decide(call, record);
    };
    m_inspector.emplace(std::move(parts));
  }

  void SetUp() override {
    ASSERT_NE(m_sessions->CreateWindowsSession(L"pc\\kid", kStressKidSid, 2, LogonType_Interactive), nullptr);
    ASSERT_NE(m_sessions->CreateWindowsSession(L"pc\\teen", kTeenSid, 3, LogonType_Interactive), nullptr);
    m_h.processes->Add(ProcessFacts{kTeenChat, L"/usr/bin/chat", 1001});
    m_h.processes->Add(ProcessFacts{kTeenGame, L"/usr/games/game", 1001});
    m_h.Start(CallStressInspectorForAll);
    ASSERT_EQ(m_inspector->RegisterPlugin(m_h.control), 0);
  }

  // Answers as the user's filter does: the verdict is written to the record
  // too, after a pause where the filter would ask the client.
  NetAction Decide(FilterCall call, const ConnectionRecordPtr& record) {
    std::this_thread::yield();
    switch (call) {
      case FilterCall::ShouldRedirect:
        if (record->m_port != 110) return NetAction_Allow;
        record->SetConnectionRedirect(CR_MailProxyRedirect, L"127.0.0.1", 5100, "mail");
        record->m_keepForMailProxy.store(record->m_id % 2 == 0);
        return NetAction_Redirect;
      case FilterCall::ConnectInbound:
      case FilterCall::ConnectOutbound:
        record->SetMonitoredAction(NetAction_Allow, CR_PacketFilter, "any", "connect");
        return NetAction_Allow;
      case FilterCall::InspectInbound:
      case FilterCall::InspectOutbound:
      case FilterCall::InspectTlsHello:
        if (m_whileDecidingChunk) m_whileDecidingChunk();
        record->SetMonitoredAction(NetAction_Allow, CR_WebRequest, "page", "chunk");
        return NetAction_Allow;
    }
    return NetAction_Error;
  }

  FlowSeen Open(const FlowKind& kind) {
    FlowSeen flow;
    flow.pid = kind.pid;
    flow.openedAfterBlock = m_blocked.load();
    SimConnect plan;
    plan.direction = kind.outbound ? FW_DIRECTION_OUTBOUND : FW_DIRECTION_INBOUND;
    plan.processId = kind.pid;
    plan.remoteAddress = V4(93, 184, 216, 34);
    plan.remotePort = kind.port;
    flow.handle = m_h.sim.Connect(plan);
    flow.listedBeforeKill = !m_killStarted.load();
    flow.inspected = m_h.sim.Record(flow.handle).decision.inspectData;
    return flow;
  }

  // Chunks both ways, the program's first.
  void Talk(FlowSeen& flow, int chunks) {
    if (flow.closed) return;
    for (int i = 0; i < chunks; ++i) {
      const bool killed = m_killed.load();
      const bool blocked = m_blocked.load();
      if (i % 2 == 0) {
        m_h.sim.Send(flow.handle, "GET /page HTTP/1.1\r\nHost: site.test\r\n\r\n");
      } else {
        m_h.sim.Receive(flow.handle, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      }
      flow.chunkAfterKill |= killed;
      flow.chunkAfterBlock |= blocked;
      m_chunks.fetch_add(1);
    }
  }

  void Close(FlowSeen& flow) {
    if (flow.closed) return;
    m_h.sim.Close(flow.handle);
    flow.closed = true;
  }

  // Whitelists some of the chat's records and sweeps them out, as logouts
  // and refreshes do, until told to stop.
  std::thread Sweeper(std::atomic<bool>& stop) {
    return std::thread([this, &stop] {
      while (!stop.load()) {
        for (const ConnectionRecordPtr& record : m_inspector->Connections().Snapshot()) {
          if (record->m_processId == kTeenChat && record->m_id % 3 == 0) {
            m_inspector->Connections().SetActionById(record->m_id, NetAction_Whitelist);
          }
        }
        m_inspector->RemoveWhitelisted();
        std::this_thread::yield();
      }
    });
  }

  testing::ScriptedFilters m_filters;
  std::shared_ptr<CSessionManager> m_sessions = std::make_shared<CSessionManager>(m_filters.Factory());
  std::optional<CStreamInspector> m_inspector;
  EngineHarness m_h;  // stops before the inspector goes

  // Set before traffic starts; only read while it runs.
  std::function<void()> m_whileDecidingChunk;
  std::atomic<bool> m_killStarted{false};
  std::atomic<bool> m_killed{false};
  std::atomic<bool> m_blocked{false};
  std::atomic<int> m_chunks{0};
};

TEST_F(StreamInspectorStressTest, KillAndBlockHoldUnderConcurrentTraffic) {
  std::barrier sync(kWorkers + 1);
  std::vector<std::vector<FlowSeen>> seen(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([this, w, &sync, &flows = seen[w]] {
      // Before the commands: every kind of connection open and talking.
      for (int i = 0; i < kKindCount; ++i) {
        flows.push_back(Open(kKinds[(w + i) % kKindCount]));
        Talk(flows.back(), 2);
      }
      sync.arrive_and_wait();
      // While the commands run: the old connections go on, new ones come
      // and some go.
      for (int round = 0; round < 12; ++round) {
        FlowSeen flow = Open(kKinds[(w + round) % kKindCount]);
        Talk(flow, 3);
        for (int i = 0; i < kKindCount; ++i) Talk(flows[i], 1);
        if (round % 3 != 0) Close(flow);
        flows.push_back(flow);
      }
      sync.arrive_and_wait();
      // After the commands: every open connection speaks again, and the
      // blocked process tries anew, also towards the mail proxy.
      for (FlowSeen& flow : flows) Talk(flow, 2);
      flows.push_back(Open({kTeenGame, true, 80}));
      flows.push_back(Open({kTeenGame, true, 110}));
      flows.push_back(Open({kTeenGame, false, 80}));
      for (FlowSeen& flow : flows) Close(flow);
    });
  }
  std::atomic<bool> stopSweeping{false};
  std::thread sweeper = Sweeper(stopSweeping);

  sync.arrive_and_wait();
  // The commands land amid the traffic, not before it.
  const int before = m_chunks.load();
  while (m_chunks.load() < before + 100) std::this_thread::yield();
  m_killStarted.store(true);
  m_inspector->KillConnections(kStressKidSid);
  m_killed.store(true);
  m_inspector->BlockConnectionsByProcessId(kTeenGame);
  m_blocked.store(true);
  sync.arrive_and_wait();

  for (std::thread& worker : workers) worker.join();
  stopSweeping.store(true);
  sweeper.join();

  int killedChecked = 0;
  int blockedChecked = 0;
  for (const auto& flows : seen) {
    for (const FlowSeen& flow : flows) {
      const SimRecord record = m_h.sim.Record(flow.handle);
      SCOPED_TRACE("pid " + std::to_string(flow.pid) + " flow " + std::to_string(record.flow));
      EXPECT_TRUE(record.closed);
      switch (flow.pid) {
        case kKidBrowser:
          // Listed when the kill came: reset at the next chunk.
          if (flow.listedBeforeKill && flow.inspected && flow.chunkAfterKill) {
            EXPECT_TRUE(record.reset);
            ++killedChecked;
          }
          break;
        case kTeenGame:
          if (flow.openedAfterBlock) {
            EXPECT_EQ(record.decision.kind, SimVerdict::kReset);
            EXPECT_FALSE(record.decision.redirected);
            EXPECT_TRUE(record.toRemote.empty());
            ++blockedChecked;
          } else if (flow.inspected && flow.chunkAfterBlock) {
            EXPECT_TRUE(record.reset);
            ++blockedChecked;
          }
          break;
        case kTeenChat:
          // Neither command is about this user's other program.
          EXPECT_EQ(record.decision.kind, SimVerdict::kConnect);
          EXPECT_FALSE(record.reset);
          break;
      }
    }
  }
  EXPECT_GE(killedChecked, kWorkers);
  EXPECT_GE(blockedChecked, 3 * kWorkers);
  EXPECT_EQ(m_inspector->Connections().Count(), 0u);
  EXPECT_EQ(m_inspector->BlockedProcesses(), std::vector<std::uint64_t>{kTeenGame});
}

TEST_F(StreamInspectorStressTest, RegistrationComesAndGoesUnderTraffic) {
  // Open across every change of registration.
  std::vector<FlowSeen> longLived;
  for (const FlowKind& kind : kKinds) longLived.push_back(Open(kind));

  std::atomic<bool> cycling{true};
  std::atomic<int> refused{0};
  std::thread cycler([&] {
    for (int i = 0; i < 200; ++i) {
      m_inspector->UnregisterPlugin();
      std::this_thread::yield();
      if (m_inspector->RegisterPlugin(m_h.control) != 0) refused.fetch_add(1);
    }
    cycling.store(false);
  });
  std::vector<std::vector<FlowSeen>> seen(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([this, w, &cycling, &flows = seen[w]] {
      for (int n = 0; cycling.load() || n < 10; ++n) {
        flows.push_back(Open(kKinds[(w + n) % kKindCount]));
        Talk(flows.back(), 4);
        Close(flows.back());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  cycler.join();
  for (FlowSeen& flow : longLived) {
    Talk(flow, 2);
    Close(flow);
  }

  EXPECT_EQ(refused.load(), 0);
  for (const auto& flows : seen) {
    for (const FlowSeen& flow : flows) EXPECT_TRUE(m_h.sim.Record(flow.handle).closed);
  }
  // Connections of an ended registration are never reported closed to the
  // inspector; their records must not stay behind.
  EXPECT_EQ(m_inspector->Connections().Count(), 0u);

  // The last registration is in charge.
  FlowSeen flow = Open({kKidBrowser, true, 80});
  ASSERT_TRUE(flow.inspected);
  EXPECT_EQ(m_inspector->Connections().Count(), 1u);
  m_inspector->KillConnections(kStressKidSid);
  Talk(flow, 1);
  EXPECT_TRUE(m_h.sim.Record(flow.handle).reset);
  Close(flow);
  EXPECT_EQ(m_inspector->Connections().Count(), 0u);
}

// The interleaving the load above can only hit by chance, made certain: the
// kill comes while the filter decides a chunk, and the filter then writes
// its verdict to the record.
TEST_F(StreamInspectorStressTest, KillDuringTheFiltersDecisionIsNotUndone) {
  struct Row {
    const char* name;
    std::function<void(CStreamInspector&)> command;
  } const rows[] = {
      {"user's connections killed", [](CStreamInspector& inspector) { inspector.KillConnections(kStressKidSid); }},
      {"process blocked", [](CStreamInspector& inspector) { inspector.BlockConnectionsByProcessId(kKidBrowser); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlowSeen flow = Open({kKidBrowser, true, 80});
    ASSERT_TRUE(flow.inspected);
    bool done = false;
    m_whileDecidingChunk = [&] {
      if (!done) row.command(*m_inspector);
      done = true;
    };
    Talk(flow, 1);  // decided before the command: passes
    EXPECT_FALSE(m_h.sim.Record(flow.handle).reset);
    Talk(flow, 1);
    EXPECT_TRUE(m_h.sim.Record(flow.handle).reset);
    m_whileDecidingChunk = nullptr;
    Close(flow);
  }
}

}  // namespace
}  // namespace core::service
