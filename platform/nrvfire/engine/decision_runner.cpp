// Opening a flow: the policy match, the connect decision by kind (a plug-in, a
// point product, the rule's own action), and how its verdict becomes the
// flow's state; the waits every decision is bounded by.
#include "platform/nrvfire/engine/decision_runner.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/nrvfire/engine/decision_runner_verdicts.h"
#include "platform/nrvfire/engine/policy_model.h"
#include "platform/nrvfire/fw_sink.h"

namespace platform::nrvfire {

using namespace NrvFire;

namespace {

// Flow numbers a thread took from one runner's counter and has not used.
// Taken in blocks (kFlowIdBlock), the counter's line moves between the
// loops once a block rather than once a connection; numbers stay unique in
// the runner.
struct FlowIdBlock {
  std::uint64_t runner = 0;  // the runner's serial (0: none)
  FlowId next = 0;
  FlowId end = 0;
};
thread_local FlowIdBlock t_flowIds;

std::atomic<std::uint64_t> g_nextRunnerSerial{1};

}  // namespace

DecisionRunner::DecisionRunner(Journal& journal, PolicyStore& policies, Registrations& registrations,
                               std::shared_ptr<IProcessDirectory> processes, std::chrono::milliseconds decisionWait,
                               bool failClosed)
    : m_journal(journal), m_policies(policies), m_registrations(registrations), m_processes(std::move(processes)),
      m_decisionWait(decisionWait), m_failClosed(failClosed), m_serial(g_nextRunnerSerial.fetch_add(1)) {}

DecisionRunner::~DecisionRunner() {
  // Flows a source never closed: their abandoned requests point back at
  // them.
  for (auto& flow : m_table.TakeAll()) {
    DropHeld(*flow);
    std::lock_guard lock(flow->stateMutex);
    flow->abandoned.clear();
  }
}

FlowId DecisionRunner::OpenFlow(FlowInfo info, IFlowPort* port, FlowVerdict* verdictOut) {
  auto flow = std::make_shared<Flow>();
  flow->port = port;
  flow->info = std::move(info);
  bool owned = false;
  FlowVerdict result = PassTo(*flow);
  if (Open(flow, true, &owned, &result)) {
    FinishOpen(*flow, result, verdictOut);
    return flow->id;
  }
  // The decision may wait: it starts afresh where waiting is allowed, and
  // answers from there. The source knows the flow by its number from now.
  FlowVerdict answer = PassTo(*flow);
  answer.kind = FlowVerdict::Kind::kReset;
  try {
    Number(*flow);
    if (port->RunWaiting(flow->id, [this, flow, owned] { OpenWaiting(flow, owned); })) {
      answer.kind = FlowVerdict::Kind::kPending;
    }
  } catch (...) {
    // Out of memory on the way: the connection does not go through unseen.
  }
  if (verdictOut != nullptr) *verdictOut = answer;
  return flow->id;
}

void DecisionRunner::OpenWaiting(const std::shared_ptr<Flow>& flow, bool owned) {
  FlowVerdict result = PassTo(*flow);
  Open(flow, false, &owned, &result);
  FlowVerdict answer;
  Conclude(*flow, result, &answer);
  flow->port->AnswerConnect(answer);
}

void DecisionRunner::FinishOpen(Flow& flow, const FlowVerdict& result, FlowVerdict* verdictOut) {
  if (result.kind == FlowVerdict::Kind::kPending) {
    if (m_journal.enabled()) Note("decision conn=", flow.id, " pending");
    if (verdictOut != nullptr) *verdictOut = result;
    return;
  }
  Conclude(flow, result, verdictOut);
}

bool DecisionRunner::DecidesWithoutWaiting(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict,
                                           const std::shared_ptr<PluginSlot>& slot) {
  if (!verdict.matched) return true;
  switch (verdict.action) {
    case FW_ACTION_CALL_PLUGIN: {
      if (!slot) return false;  // the point product is asked, and waited for
      EngineRequest request(RequestKind::kConnect, flow->info.direction, flow, m_journal);
      request.CalledFrom(false);
      GateCall call(slot->gate);
      if (!call) return false;
      const bool quick = slot->plugin->DecidesConnectWithoutWaiting(&request);
      request.Finish();
      return quick;
    }
    case FW_ACTION_ASK_POINT_PRODUCT:
      return false;
    default:
      return true;
  }
}

void DecisionRunner::Number(Flow& flow) {
  // Each thread draws its cookies from a generator of its own, seeded apart.
  thread_local std::mt19937_64 cookies(std::random_device{}());
  FlowIdBlock& ids = t_flowIds;
  if (ids.runner != m_serial || ids.next == ids.end) {
    ids.runner = m_serial;
    ids.next = m_nextFlowId.fetch_add(kFlowIdBlock);
    ids.end = ids.next + kFlowIdBlock;
  }
  flow.id = ids.next++;
  flow.cookie = cookies();
}

void DecisionRunner::TakeOwner(Flow& flow) {
  const FlowInfo& info = flow.info;
  // The process's facts are kept once, as the flow's process.
  if (flow.info.process && flow.info.process->pid == info.processId) {
    flow.process = std::move(flow.info.process);
    flow.info.process.reset();
  } else if (info.processId != 0) {
    flow.process = m_processes->Find(info.processId);
  }
  // The socket's owner, which the kernel keeps, decides whose connection
  // it is: the process that holds the socket when it is looked up may act
  // as another user (a set-user-id program the member handed it to). The
  // process's user serves only where the socket's is not known.
  std::optional<std::uint32_t> uid = info.userId;
  if (!uid && flow.process) uid = flow.process->uid;
  if (uid) flow.userSid = UserSidText(*uid);
}

bool DecisionRunner::Open(const std::shared_ptr<Flow>& flow, bool onLoop, bool* owned, FlowVerdict* resultOut) {
  const FlowInfo& info = flow->info;
  FlowVerdict& result = *resultOut;
  try {
    // Read once, on the loop's attempt; again only where that attempt
    // failed on its way.
    if (!*owned) {
      TakeOwner(*flow);
      *owned = true;
    }

    FlowFacts facts;
    facts.direction = info.direction;
    facts.localPort = info.localPort;
    facts.remotePort = info.remotePort;
    facts.remoteAddress = info.remoteAddress;
    facts.hasProcess = info.processId != 0;
    if (flow->process) facts.imagePath = flow->process->imagePath;
    facts.userSid = flow->userSid;
    // On the loop a signature is never checked: a rule that needs a signer
    // not learnt yet sends the open where it may wait. (What the source
    // reads is kept in one place, so that the source is small enough to
    // need no allocation of its own.)
    struct {
      IProcessDirectory& processes;
      const Flow& flow;
      bool onLoop;
      bool signerUnknown = false;
    } lookup{*m_processes, *flow, onLoop};
    facts.SetSignerSource([&lookup] {
      if (!lookup.flow.process) return std::wstring();
      if (!lookup.onLoop) return lookup.processes.SignerOf(*lookup.flow.process);
      std::optional<std::wstring> known = lookup.processes.KnownSignerOf(*lookup.flow.process);
      if (!known) lookup.signerUnknown = true;
      return known.value_or(std::wstring());
    });
    const PolicyVerdict verdict = m_policies.Evaluate(facts);
    std::shared_ptr<PluginSlot> slot;
    if (verdict.matched && verdict.action == FW_ACTION_CALL_PLUGIN) slot = m_registrations.FindPlugin(verdict.pluginId);
    // Declined before anything is registered or written: the open that
    // may wait starts afresh.
    if (onLoop && (lookup.signerUnknown || !DecidesWithoutWaiting(flow, verdict, slot))) return false;
    if (flow->id == 0) Number(*flow);
    m_table.Add(flow);
    if (m_journal.enabled()) {
      Note("flow-open conn=", flow->id, " dir=", info.direction, " pid=", info.processId,
           " user=", Utf8Value(flow->userSid), " remote=", EndpointText(info.remoteAddress, info.remotePort),
           " local=", EndpointText(info.localAddress, info.localPort),
           " image=", Utf8Value(flow->process ? flow->process->imagePath : std::wstring()));
      if (verdict.matched) {
        Note("match conn=", flow->id, " rule=", Utf8Value(verdict.ruleName), " action=", verdict.action);
      } else {
        Note("match conn=", flow->id, " none");
      }
    }
    result = DecideConnect(flow, verdict, slot, onLoop);
  } catch (...) {
    if (onLoop && flow->id == 0) return false;
    // Out of memory on the way: the connection does not go through unseen.
    result = PassTo(*flow);
    result.kind = FlowVerdict::Kind::kReset;
    if (flow->id == 0) Number(*flow);
    if (!m_table.Find(flow->id)) m_table.Add(flow);
  }
  return true;
}

void DecisionRunner::Conclude(Flow& flow, FlowVerdict result, FlowVerdict* verdictOut) {
  FlowState state = FlowState::kOpen;
  switch (result.kind) {
    case FlowVerdict::Kind::kReset:
    case FlowVerdict::Kind::kPending:
      state = FlowState::kReset;
      result.kind = FlowVerdict::Kind::kReset;
      break;
    case FlowVerdict::Kind::kAbsorb:
      state = FlowState::kAbsorbed;
      break;
    case FlowVerdict::Kind::kConnect:
      state = result.redirected ? FlowState::kRedirected : FlowState::kOpen;
      break;
  }
  {
    std::lock_guard lock(flow.stateMutex);
    flow.state = state;
  }
  if (state != FlowState::kOpen) flow.needData.store(false);
  result.inspectData = flow.needData.load();
  if (m_journal.enabled()) {
    const char* inspect = result.inspectData ? " inspect" : "";
    switch (result.kind) {
      case FlowVerdict::Kind::kReset:
      case FlowVerdict::Kind::kPending:
        Note("decision conn=", flow.id, " reset", inspect);
        break;
      case FlowVerdict::Kind::kAbsorb:
        Note("decision conn=", flow.id, " absorb", inspect);
        break;
      case FlowVerdict::Kind::kConnect:
        Note("decision conn=", flow.id, result.redirected ? " redirect" : " connect",
             " to=", EndpointText(result.target, result.targetPort), inspect);
        break;
    }
  }
  if (verdictOut != nullptr) *verdictOut = result;
}

FlowVerdict DecisionRunner::Undecided(const Flow& flow, const char* why) {
  if (!m_failClosed) return PassTo(flow);
  Note("undecided conn=", flow.id, " why=", why);
  FlowVerdict verdict = PassTo(flow);
  verdict.kind = FlowVerdict::Kind::kReset;
  return verdict;
}

FlowVerdict DecisionRunner::DecideConnect(const std::shared_ptr<Flow>& flow, const PolicyVerdict& verdict,
                                          const std::shared_ptr<PluginSlot>& slot, bool onLoop) {
  if (!verdict.matched) {
    // No policy at all: the point product has not stored its rules yet, or
    // has deleted them on its way out, while its sources still catch
    // connections.
    if (m_failClosed && m_policies.List(FW_POLICY_TYPE_STREAM).empty()) return Undecided(*flow, "no-policy");
    return PassTo(*flow);
  }
  switch (verdict.action) {
    case FW_ACTION_CALL_PLUGIN:
      if (slot) {
        flow->decisionSeconds = verdict.decisionSeconds;
        return AskPlugin(flow, slot, onLoop);
      }
      Note("plugin conn=", flow->id, " not-registered");
      return AskPointProduct(flow, verdict);
    case FW_ACTION_ASK_POINT_PRODUCT:
      return AskPointProduct(flow, verdict);
    default:
      return FromConnectAction(*flow, verdict.action);
  }
}

void DecisionRunner::WakeWaiters() {
  {
    std::lock_guard lock(m_pendingMutex);
    m_pendingChanged.notify_all();
  }
  // Connects pending with a plug-in that is going: their flows end them.
  {
    std::vector<PendingConnect> ending;
    for (ConnectShard& shard : m_connectShards) {
      std::lock_guard lock(shard.mutex);
      shard.changed.notify_all();
      for (auto it = shard.connects.begin(); it != shard.connects.end();) {
        if (!it->second.waited && !it->second.inCall && it->second.slot->gate.closed()) {
          ending.push_back(it->second);
          it = UnlistConnectLocked(shard, it);
        } else {
          ++it;
        }
      }
    }
    for (const PendingConnect& entry : ending) PostConnectFinish(entry.flow, entry.slot, entry.request);
  }
  // Chunks pending with a plug-in that is going: their flows end them.
  for (PendingShard& shard : m_pendingShards) {
    std::lock_guard lock(shard.mutex);
    for (auto& [request, entry] : shard.requests) {
      if (!entry.inCall && !entry.woken && entry.slot->gate.closed()) {
        entry.woken = true;
        PostFinish(entry.request->flow(), entry.direction);
      }
    }
  }
}

std::chrono::milliseconds DecisionRunner::WaitFor(std::uint32_t ruleSeconds) const {
  if (ruleSeconds == 0) return m_decisionWait;
  const std::chrono::milliseconds rule = std::chrono::seconds(ruleSeconds);
  return rule < m_decisionWait ? rule : m_decisionWait;
}

}  // namespace platform::nrvfire
