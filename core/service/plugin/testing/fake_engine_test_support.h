// For the plug-in's tests: an in-process stand-in for the engine's control
// library that writes every call the core makes into one ordered list of
// lines, fails the steps a test names, and counts the objects it handed out
// that are not released yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/plugin/pyrolith_registration.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_guid.h"
#include "platform/text/codec.h"

namespace plugin_test {

using namespace NrvFire;

// A step the fake refuses, and with which result.
struct FakeFaults {
  HRESULT load = 0;
  FWSTATUS registerPointProduct = 0;
  FWSTATUS getPolicyManager = 0;
  FWSTATUS createPolicyBuilder = 0;
  FWSTATUS getRuleBuilder = 0;
  FWSTATUS applyPolicyBuilder = 0;
  FWSTATUS registerPlugin = 0;
  // CreateRule fails for this rule id (none when zero).
  GUID failRule{};
  FWSTATUS createRule = FWSTATUS_FAILURE;
};

class FakeEngine : public std::enable_shared_from_this<FakeEngine> {
 public:
  FakeFaults faults;

  void Call(const std::string& line) {
    std::lock_guard guard(m_lock);
    m_calls.push_back(line);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
  }
  // The lines from the first that begins with `first` up to and including
  // the first after it that begins with `last`.
  std::vector<std::string> Between(const std::string& first, const std::string& last) const {
    std::vector<std::string> out;
    bool in = false;
    for (const auto& line : Calls()) {
      if (!in && line.rfind(first, 0) == 0) in = true;
      if (in) out.push_back(line);
      if (in && out.size() > 1 && line.rfind(last, 0) == 0) break;
    }
    return out;
  }
  std::size_t Count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : Calls()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  // The conditions of the rule as it was last given to AddRule or
  // UpdatePolicyRule, by rule id.
  std::vector<std::string> StoredRule(const GUID& ruleId) const {
    std::lock_guard guard(m_lock);
    auto it = m_stored.find(FormatGuidUtf8(ruleId));
    return it == m_stored.end() ? std::vector<std::string>{} : it->second;
  }
  void StoreRule(const std::string& id, std::vector<std::string> rule) {
    std::lock_guard guard(m_lock);
    m_stored[id] = std::move(rule);
  }

  int LiveObjects() const { return m_live.load(); }
  void Born() { ++m_live; }
  void Died() { --m_live; }

  core::service::PointProductFactorySource Source();

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::map<std::string, std::vector<std::string>> m_stored;
  std::atomic<int> m_live{0};
};

inline std::string Text(const wchar_t* text, std::uint32_t length) {
  return platform::text::WideToUtf8(std::wstring(text, length));
}

inline std::string Id(const GUID& id) { return FormatGuidUtf8(id); }

// Counts itself among the live objects until its last Release.
template <typename Interface>
class FakeObject : public Interface {
 public:
  explicit FakeObject(std::shared_ptr<FakeEngine> engine) : m_engine(std::move(engine)) { m_engine->Born(); }
  virtual ~FakeObject() = default;
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) {
      m_engine->Died();
      delete this;
    }
    return left;
  }

 protected:
  std::shared_ptr<FakeEngine> m_engine;
  std::atomic<ULONG> m_refs{1};
};

class FakeRuleBuilder final : public FakeObject<IRuleBuilder> {
 public:
  using FakeObject::FakeObject;
  FWSTATUS Reset() override {
    m_engine->Call("Reset");
    m_rule.clear();
    m_id.clear();
    return 0;
  }
  FWSTATUS CreateRule(const GUID& ruleId) override {
    m_engine->Call("CreateRule " + Id(ruleId));
    if (m_engine->faults.failRule == ruleId) return m_engine->faults.createRule;
    m_id = Id(ruleId);
    return 0;
  }
  FWSTATUS SetName(const wchar_t* name) override { return Add("SetName " + platform::text::WideToUtf8(name)); }
  FWSTATUS SetRuleFlags(std::uint32_t enabled, std::uint32_t reserved) override {
    return Add("SetRuleFlags " + std::to_string(enabled) + " " + std::to_string(reserved));
  }
  FWSTATUS SetAction(FW_ACTION action, const GUID& pluginId, std::uint32_t value) override {
    return Add("SetAction " + std::to_string(action) + " " + Id(pluginId) + " " + std::to_string(value));
  }
  FWSTATUS AddApplicationCondition(const wchar_t* path, std::uint32_t length, std::uint32_t flags) override {
    return Add("Application " + Text(path, length) + " " + std::to_string(flags));
  }
  FWSTATUS AddUserSidCondition(const wchar_t* sid, std::uint32_t length, std::uint32_t flags) override {
    return Add("UserSid " + Text(sid, length) + " " + std::to_string(flags));
  }
  FWSTATUS AddSignerCondition(const wchar_t* pattern, std::uint32_t length, std::uint32_t flags,
                              std::uint32_t reserved) override {
    return Add("Signer " + Text(pattern, length) + " " + std::to_string(flags) + " " + std::to_string(reserved));
  }
  FWSTATUS AddProtocolCondition(std::uint8_t protocol, std::uint32_t flags) override {
    return Add("Protocol " + std::to_string(protocol) + " " + std::to_string(flags));
  }
  FWSTATUS AddDirectionCondition(std::uint32_t direction, std::uint32_t flags) override {
    return Add("Direction " + std::to_string(direction) + " " + std::to_string(flags));
  }
  FWSTATUS AddPortCondition(std::uint32_t kind, std::uint16_t port, std::uint32_t flags) override {
    // Written in host order, read from the wire order it came in.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&port);
    const int host = (bytes[0] << 8) | bytes[1];
    return Add("Port " + std::to_string(kind) + " " + std::to_string(host) + " " + std::to_string(flags));
  }
  FWSTATUS AddAddressCondition(const FW_ADDRESS&, std::uint8_t, std::uint32_t) override { return Add("Address"); }

  // The rule in making: its id and every call since CreateRule.
  const std::string& RuleId() const { return m_id; }
  const std::vector<std::string>& Rule() const { return m_rule; }

 private:
  FWSTATUS Add(const std::string& line) {
    m_engine->Call(line);
    m_rule.push_back(line);
    return 0;
  }
  std::string m_id;
  std::vector<std::string> m_rule;
};

class FakePolicyBuilder final : public FakeObject<IPolicyBuilder> {
 public:
  using FakeObject::FakeObject;
  FWSTATUS SetPolicyId(const GUID& id, FW_POLICY_TYPE type) override {
    m_engine->Call("SetPolicyId " + Id(id) + " " + std::to_string(type));
    return 0;
  }
  FWSTATUS SetPolicyState(std::uint32_t enabled, std::uint32_t reserved) override {
    m_engine->Call("SetPolicyState " + std::to_string(enabled) + " " + std::to_string(reserved));
    return 0;
  }
  FWSTATUS SetPolicyPriority(std::uint32_t priority) override {
    m_engine->Call("SetPolicyPriority " + std::to_string(priority));
    return 0;
  }
  FWSTATUS SetPolicyDefaultAction(FW_ACTION action, std::uint32_t reserved) override {
    m_engine->Call("SetPolicyDefaultAction " + std::to_string(action) + " " + std::to_string(reserved));
    return 0;
  }
  FWSTATUS AddRule(IRuleBuilder* rule) override {
    auto* fake = static_cast<FakeRuleBuilder*>(rule);
    m_engine->Call("AddRule " + fake->RuleId());
    m_engine->StoreRule(fake->RuleId(), fake->Rule());
    return 0;
  }
};

class FakePolicyList final : public FakeObject<IPolicyList> {
 public:
  using FakeObject::FakeObject;
  std::uint32_t GetCount() const override { return 0; }
  FWSTATUS GetPolicyId(std::uint32_t, GUID*) const override { return FWSTATUS_NOT_FOUND; }
};

class FakePolicyManager final : public FakeObject<IPolicyManager> {
 public:
  using FakeObject::FakeObject;
  FWSTATUS CreatePolicyBuilder(IPolicyBuilder** builder) override {
    m_engine->Call("CreatePolicyBuilder");
    if (m_engine->faults.createPolicyBuilder != 0) return m_engine->faults.createPolicyBuilder;
    *builder = new FakePolicyBuilder(m_engine);
    return 0;
  }
  FWSTATUS GetRuleBuilder(IRuleBuilder** builder) override {
    m_engine->Call("GetRuleBuilder");
    if (m_engine->faults.getRuleBuilder != 0) return m_engine->faults.getRuleBuilder;
    *builder = new FakeRuleBuilder(m_engine);
    return 0;
  }
  FWSTATUS ApplyPolicyBuilder(IPolicyBuilder*) override {
    m_engine->Call("ApplyPolicyBuilder");
    return m_engine->faults.applyPolicyBuilder;
  }
  FWSTATUS UpdatePolicyRule(const GUID& policyId, IRuleBuilder* rule) override {
    auto* fake = static_cast<FakeRuleBuilder*>(rule);
    m_engine->Call("UpdatePolicyRule " + Id(policyId) + " " + fake->RuleId());
    m_engine->StoreRule(fake->RuleId(), fake->Rule());
    return 0;
  }
  FWSTATUS DeletePolicy(const GUID& policyId) override {
    m_engine->Call("DeletePolicy " + Id(policyId));
    return 0;
  }
  FWSTATUS GetExistingPolicyList(FW_POLICY_TYPE type, IPolicyList** list) override {
    m_engine->Call("GetExistingPolicyList " + std::to_string(type));
    *list = new FakePolicyList(m_engine);
    return 0;
  }
  FWSTATUS GetExistingPolicy(const GUID&, IPolicy**) override { return FWSTATUS_NOT_FOUND; }
};

class FakeSink final : public IStreamInspectSink {
 public:
  FWSTATUS InspectInboundCompleted(IRequest*) override { return 0; }
  FWSTATUS InspectOutboundCompleted(IRequest*) override { return 0; }
  FWSTATUS InjectInbound(const FW_INJECTION_ENDPOINT&, const std::uint8_t*, std::uint64_t) override { return 0; }
  FWSTATUS InjectOutbound(const FW_INJECTION_ENDPOINT&, const std::uint8_t*, std::uint64_t) override { return 0; }
};

class FakeControl final : public FakeObject<IPyrolithControl> {
 public:
  using FakeObject::FakeObject;
  FWSTATUS GetPolicyManager(IPolicyManager** manager, const IID&) override {
    m_engine->Call("GetPolicyManager");
    if (m_engine->faults.getPolicyManager != 0) return m_engine->faults.getPolicyManager;
    *manager = new FakePolicyManager(m_engine);
    return 0;
  }
  FWSTATUS RegisterUserModePlugin(const GUID& pluginId, IStreamInspectPlugin*, const IID&,
                                  IStreamInspectSink** sink) override {
    m_engine->Call("RegisterUserModePlugin " + Id(pluginId));
    if (m_engine->faults.registerPlugin != 0) return m_engine->faults.registerPlugin;
    *sink = &m_sink;
    return 0;
  }
  FWSTATUS UnregisterById(const GUID& id) override {
    m_engine->Call("UnregisterById " + Id(id));
    return 0;
  }
  FWSTATUS GetProcessInfoService(IProcessInfoService**, const IID&) override { return FWSTATUS_NOT_SUPPORTED; }
  FWSTATUS AnswerNotification(std::uint64_t id, FW_ACTION action, std::uint32_t, std::uint32_t) override {
    m_engine->Call("AnswerNotification " + std::to_string(id) + " " + std::to_string(action));
    return 0;
  }
  FWSTATUS RegisterNotificationHandler(IPointProductNotify*) override {
    m_engine->Call("RegisterNotificationHandler");
    return 0;
  }

 private:
  FakeSink m_sink;
};

class FakeFactory final : public FakeObject<IRegisterPointProduct> {
 public:
  using FakeObject::FakeObject;
  FWSTATUS RegisterPointProduct(IPyrolithControl** control, const GUID& classId, const GUID& productId) override {
    m_engine->Call("RegisterPointProduct " + Id(classId) + " " + Id(productId));
    if (m_engine->faults.registerPointProduct != 0) return m_engine->faults.registerPointProduct;
    *control = new FakeControl(m_engine);
    return 0;
  }
};

inline core::service::PointProductFactorySource FakeEngine::Source() {
  std::weak_ptr<FakeEngine> weak = weak_from_this();
  return [weak](IRegisterPointProduct** factory) -> HRESULT {
    auto engine = weak.lock();
    *factory = nullptr;
    if (!engine) return E_FAIL;
    engine->Call("Load");
    if (engine->faults.load != 0) return engine->faults.load;
    *factory = new FakeFactory(engine);
    return 0;
  };
}

}  // namespace plugin_test
