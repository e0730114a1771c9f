// The user-space cost of a new connection's decision, without sockets: a flow
// opened on the caller's thread as a relay loop opens it (OpenFlow),
// decided, then closed, in one run two ways:
//   - direct: an engine with no point product, whose flows pass unmatched
//     (the engine's own bookkeeping of a flow);
//   - core: an engine with the core's rule (every TCP program the maker did
//     not sign calls the stream inspector) and the core's stream inspector,
//     whose user's filter asks an in-process client that allows everything
//     (the pipe to a client program is not measured).
// Counters: ns per connection and, on the core's row, its ratio to the
// direct row of the same run. For a count of instructions, run one row
// under callgrind with --toggle-collect='*OpenDecideClose*': the calls of
// that function are the connections.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bench/allowing_sessions.h"
#include "bench/bench_root.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/filter/filter.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/plugin/pyrolith_registration.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/netfilter/login_defs.h"
#include "platform/nrvfire/engine/engine.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_ids.h"

namespace {

bench::ScratchRoot scratch_root;

using namespace NrvFire;
using platform::nrvfire::FlowId;
using platform::nrvfire::FlowInfo;
using platform::nrvfire::FlowVerdict;

constexpr GUID kClass = {0x5D0B1E52, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x02, 0x01}};
constexpr GUID kProduct = {0x5D0B1E52, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x02, 0x02}};
constexpr GUID kPolicy = {0x5D0B1E52, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x02, 0x03}};
constexpr GUID kRule = {0x5D0B1E52, 0x1C2B, 0x4E57, {0x9A, 0x10, 0x36, 0x21, 0x7E, 0x44, 0x02, 0x04}};

// A port that runs what the engine posts once the open has returned, as a
// loop would in its next round; a decision that may wait runs there too, in
// turn, as a pool thread would run it (without the hop).
class QueuePort final : public platform::nrvfire::IFlowPort {
 public:
  void Deliver(FW_DIRECTION, std::string) override {}
  void ShutdownWrite(FW_DIRECTION) override {}
  void Reset() override {}
  void Release(FW_DIRECTION) override {}
  void Post(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    m_posted.notify_all();
  }
  void SetTimer(Clock::time_point) override {}
  void AnswerConnect(const FlowVerdict& verdict) override {
    m_answer = verdict;
    m_answered = true;
  }
  bool RunWaiting(FlowId, std::function<void()> task) override {
    Post(std::move(task));
    return true;
  }
  bool PassNext(FW_DIRECTION, std::uint64_t) override { return false; }

  // Runs what was posted until the connect is answered (or a while has
  // passed without a post); the answer.
  std::optional<FlowVerdict> RunUntilAnswered() {
    while (!m_answered) {
      std::function<void()> task;
      {
        std::unique_lock lock(m_mutex);
        if (!m_posted.wait_for(lock, std::chrono::seconds(10), [&] { return !m_tasks.empty(); })) break;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      task();
    }
    if (!m_answered) return std::nullopt;
    return m_answer;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_posted;
  std::deque<std::function<void()>> m_tasks;
  FlowVerdict m_answer;
  bool m_answered = false;
};

struct Setup {
  std::string whyNot;
  std::uint32_t uid = 0;
  platform::nrvfire::Engine direct;
  platform::nrvfire::Engine core;
  std::unique_ptr<core::service::CStreamInspector> inspector;
  IPyrolithControl* control = nullptr;
};

// A free uid of the ordinary range: a member the core filters.
std::uint32_t FilteredUid() {
  const platform::netfilter::UidRange range = platform::netfilter::ReadLoginDefsUidRange();
  for (std::uint32_t uid = range.max; uid >= range.min; --uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
  return range.min;
}

std::string StartCore(Setup& s) {
  using namespace core::service;
  s.inspector = bench::AllowingInspector(s.uid);

  IRegisterPointProduct* factory = s.core.CreateFactory();
  IPolicyManager* manager = nullptr;
  IPolicyBuilder* policy = nullptr;
  IRuleBuilder* rules = nullptr;
  const std::wstring maker = kMakerSignerPattern;
  const bool ok =
      factory->RegisterPointProduct(&s.control, kClass, kProduct) == 0 &&
      s.control->GetPolicyManager(&manager, IID_IPolicyManager) == 0 && manager->CreatePolicyBuilder(&policy) == 0 &&
      policy->SetPolicyId(kPolicy, FW_POLICY_TYPE_STREAM) == 0 && manager->GetRuleBuilder(&rules) == 0 &&
      rules->CreateRule(kRule) == 0 && rules->SetAction(FW_ACTION_CALL_PLUGIN, kStreamInspectorPluginId, 30) == 0 &&
      rules->AddSignerCondition(maker.c_str(), static_cast<std::uint32_t>(maker.size()), FW_CONDITION_EXCLUDE, 0) ==
          0 &&
      rules->AddDirectionCondition(FW_DIRECTION_OUTBOUND, 0) == 0 && rules->AddProtocolCondition(FW_PROTOCOL_TCP, 0) == 0 &&
      policy->AddRule(rules) == 0 && manager->ApplyPolicyBuilder(policy) == 0 &&
      s.inspector->RegisterPlugin(s.control) == 0;
  if (rules != nullptr) rules->Release();
  if (policy != nullptr) policy->Release();
  if (manager != nullptr) manager->Release();
  factory->Release();
  return ok ? std::string() : "cannot register the core's plug-in with the engine";
}

Setup& TheSetup() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->uid = FilteredUid();
    // The core's machine settings exist, as on an installed machine (a
    // missing hive is read again at every look).
    core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 0);
    s->whyNot = StartCore(*s);
    return s;
  }();
  return *setup;
}

FlowInfo Connection(std::uint32_t uid, std::uint16_t localPort) {
  FlowInfo info;
  info.direction = FW_DIRECTION_OUTBOUND;
  info.localAddress = {{127, 0, 0, 1}, FW_IP_VERSION_4};
  info.localPort = localPort;
  info.remoteAddress = {{10, 203, 0, 1}, FW_IP_VERSION_4};
  info.remotePort = 80;
  info.processId = static_cast<std::uint32_t>(getpid());
  info.userId = uid;
  info.process = platform::nrvfire::ProcessFacts{info.processId, L"/usr/bin/wrk", uid};
  return info;
}

// One connection: opened as a loop opens it (where it would have to wait,
// decided as a pool thread decides it), closed; the source's facts are made for
// the call and handed over, as a source hands them. Kept apart for
// callgrind.
[[gnu::noinline]] bool OpenDecideClose(platform::nrvfire::IFlowEvents& flows, std::uint32_t uid,
                                       std::uint16_t localPort) {
  QueuePort port;
  FlowVerdict verdict;
  const FlowId id = flows.OpenFlow(Connection(uid, localPort), &port, &verdict);
  if (verdict.kind == FlowVerdict::Kind::kPending) {
    const std::optional<FlowVerdict> answer = port.RunUntilAnswered();
    if (!answer) verdict.kind = FlowVerdict::Kind::kReset;
    if (answer) verdict = *answer;
  }
  flows.CloseFlow(id);
  return verdict.kind == FlowVerdict::Kind::kConnect;
}

double g_directNs = 0;

void BM_Connect(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.whyNot.empty()) {
    state.SkipWithError(s.whyNot.c_str());
    return;
  }
  const bool core = state.range(0) == 1;
  platform::nrvfire::IFlowEvents& flows = core ? s.core.flows() : s.direct.flows();
  std::uint16_t localPort = 40000;
  std::int64_t refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!OpenDecideClose(flows, s.uid, localPort)) ++refused;
    localPort = localPort == 60000 ? 40000 : localPort + 1;
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  if (refused != 0) state.SkipWithError("a connection was not let through");
  const double ns = state.iterations() == 0 ? 0 : spent.count() / static_cast<double>(state.iterations());
  state.counters["ns_per_conn"] = ns;
  if (!core) {
    g_directNs = ns;
  } else if (g_directNs > 0) {
    state.counters["ratio"] = ns / g_directNs;
  }
  state.SetLabel(core ? "core's rule, stream inspector and filter" : "direct: unmatched flow");
}

BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->ArgName("core")->UseRealTime();

}  // namespace
