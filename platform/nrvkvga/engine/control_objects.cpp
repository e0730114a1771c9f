#include "platform/nrvkvga/engine/control_objects.h"

#include <new>
#include <string>

#include "platform/base/ref_counted.h"

namespace platform::kvg {
namespace {

// A builder call before its Begin.
constexpr HRESULT kNotBegun = static_cast<HRESULT>(0x8000FFFFu);

template <typename T>
HRESULT Guarded(T body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

class BuiltMatchObject final : public platform::RefCounted<NrvKvg::IKvgMatchObject> {
 public:
  explicit BuiltMatchObject(MatchObject object) : m_object(std::move(object)) {}
  const MatchObject& object() const { return m_object; }

 private:
  MatchObject m_object;
};

class BuiltRule final : public platform::RefCounted<NrvKvg::IKvgRule> {
 public:
  explicit BuiltRule(Rule rule) : m_rule(std::move(rule)) {}
  const Rule& rule() const { return m_rule; }

 private:
  Rule m_rule;
};

class BuiltPolicy final : public platform::RefCounted<NrvKvg::IKvgPolicy> {
 public:
  explicit BuiltPolicy(Policy policy) : m_policy(std::move(policy)) {}
  const Policy& policy() const { return m_policy; }

 private:
  Policy m_policy;
};

class MatchObjectBuilder final : public platform::RefCounted<NrvKvg::IKvgMatchObjectBuilder> {
 public:
  HRESULT Begin(DWORD type) override {
    m_object = MatchObject{};
    m_object.type = type;
    m_begun = true;
    return S_OK;
  }
  HRESULT AddPattern(const wchar_t* pattern, DWORD, BOOL excluded) override {
    if (!m_begun) return kNotBegun;
    if (pattern == nullptr) return E_INVALIDARG;
    return Guarded([&] {
      m_object.patterns.push_back({pattern, excluded != FALSE});
      return S_OK;
    });
  }
  HRESULT SetOperations(DWORD operations, DWORD, DWORD) override {
    if (!m_begun) return kNotBegun;
    m_object.operations = operations;
    return S_OK;
  }
  HRESULT MatchId(DWORD id, DWORD kind, DWORD) override {
    if (!m_begun) return kNotBegun;
    m_object.matchesId = true;
    m_object.id = id;
    m_object.idKind = kind;
    return S_OK;
  }
  HRESULT SetSetting(DWORD a, DWORD b, DWORD c) override {
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      m_object.settings.push_back({a, b, c});
      return S_OK;
    });
  }
  HRESULT SetSecondSetting(DWORD a, DWORD b, DWORD c) override {
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      m_object.secondSettings.push_back({a, b, c});
      return S_OK;
    });
  }
  HRESULT Build(NrvKvg::IKvgMatchObject** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      *out = new BuiltMatchObject(std::move(m_object));
      m_begun = false;
      return S_OK;
    });
  }

 private:
  MatchObject m_object;
  bool m_begun = false;
};

class RuleBuilder final : public platform::RefCounted<NrvKvg::IKvgRuleBuilder> {
 public:
  HRESULT Begin() override {
    m_rule = Rule{};
    m_begun = true;
    return S_OK;
  }
  HRESULT SetGuid(const GUID& guid) override {
    if (!m_begun) return kNotBegun;
    m_rule.guid = guid;
    return S_OK;
  }
  HRESULT SetName(const wchar_t* name) override {
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      m_rule.name = name != nullptr ? name : L"";
      return S_OK;
    });
  }
  HRESULT SetRuleOptions(DWORD a, DWORD b, DWORD c) override {
    if (!m_begun) return kNotBegun;
    m_rule.options = {a, b, c};
    return S_OK;
  }
  HRESULT AddMatchObject(NrvKvg::IKvgMatchObject* object, DWORD role) override {
    if (!m_begun) return kNotBegun;
    if (object == nullptr || (role != NrvKvg::kRoleActor && role != NrvKvg::kRoleTarget)) return E_INVALIDARG;
    return Guarded([&] {
      const MatchObject& built = static_cast<BuiltMatchObject*>(object)->object();
      (role == NrvKvg::kRoleTarget ? m_rule.targets : m_rule.actors).push_back(built);
      return S_OK;
    });
  }
  HRESULT SetAction(DWORD action) override {
    if (!m_begun) return kNotBegun;
    m_rule.action = action;
    return S_OK;
  }
  HRESULT Build(NrvKvg::IKvgRule** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      *out = new BuiltRule(std::move(m_rule));
      m_begun = false;
      return S_OK;
    });
  }

 private:
  Rule m_rule;
  bool m_begun = false;
};

class PolicyBuilder final : public platform::RefCounted<NrvKvg::IKvgPolicyBuilder> {
 public:
  HRESULT Begin() override {
    m_policy = Policy{};
    m_begun = true;
    return S_OK;
  }
  HRESULT SetGuid(const GUID& guid) override {
    if (!m_begun) return kNotBegun;
    m_policy.guid = guid;
    return S_OK;
  }
  HRESULT SetName(const wchar_t* name) override {
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      m_policy.name = name != nullptr ? name : L"";
      return S_OK;
    });
  }
  HRESULT SetOption(DWORD option) override {
    if (!m_begun) return kNotBegun;
    m_policy.option = option;
    return S_OK;
  }
  HRESULT AddRule(NrvKvg::IKvgRule* rule) override {
    if (!m_begun) return kNotBegun;
    if (rule == nullptr) return E_INVALIDARG;
    return Guarded([&] {
      m_policy.rules.push_back(static_cast<BuiltRule*>(rule)->rule());
      return S_OK;
    });
  }
  HRESULT Build(NrvKvg::IKvgPolicy** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!m_begun) return kNotBegun;
    return Guarded([&] {
      *out = new BuiltPolicy(std::move(m_policy));
      m_begun = false;
      return S_OK;
    });
  }

 private:
  Policy m_policy;
  bool m_begun = false;
};

class Control final : public platform::RefCounted<NrvKvg::IKvgControl> {
 public:
  Control(std::shared_ptr<Engine> engine, const GUID& identity) : m_engine(std::move(engine)), m_identity(identity) {}

  HRESULT GetPolicyBuilder(NrvKvg::IKvgPolicyBuilder** out) override { return Make<PolicyBuilder>(out); }
  HRESULT GetRuleBuilder(NrvKvg::IKvgRuleBuilder** out) override { return Make<RuleBuilder>(out); }
  HRESULT GetMatchObjectBuilder(NrvKvg::IKvgMatchObjectBuilder** out) override {
    return Make<MatchObjectBuilder>(out);
  }
  HRESULT AddPolicy(NrvKvg::IKvgPolicy* policy) override {
    if (policy == nullptr) return E_INVALIDARG;
    return Guarded([&] {
      Policy copy = static_cast<BuiltPolicy*>(policy)->policy();
      copy.owner = m_identity;
      return m_engine->AddPolicy(std::move(copy));
    });
  }
  HRESULT AddRuleToPolicy(NrvKvg::IKvgRule* rule, const GUID& policy, DWORD) override {
    if (rule == nullptr) return E_INVALIDARG;
    return Guarded([&] { return m_engine->AddRuleToPolicy(policy, static_cast<BuiltRule*>(rule)->rule()); });
  }
  HRESULT DeleteRuleFromPolicy(const GUID& policy, const GUID& rule) override {
    return Guarded([&] { return m_engine->DeleteRuleFromPolicy(policy, rule); });
  }
  HRESULT DeletePolicy(const GUID& policy, DWORD) override {
    return Guarded([&] { return m_engine->DeletePolicy(policy); });
  }

 private:
  template <typename Builder, typename Out>
  HRESULT Make(Out** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return Guarded([&] {
      *out = new Builder;
      return S_OK;
    });
  }

  std::shared_ptr<Engine> m_engine;
  GUID m_identity;
};

class Factory final : public platform::RefCounted<NrvKvg::IKvgControlFactory> {
 public:
  explicit Factory(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
  HRESULT CreateControl(NrvKvg::IKvgControl** out, const GUID& identity, const wchar_t*) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return Guarded([&] {
      *out = new Control(m_engine, identity);
      return S_OK;
    });
  }

 private:
  std::shared_ptr<Engine> m_engine;
};

}  // namespace

NrvKvg::IKvgControlFactory* NewControlFactory(std::shared_ptr<Engine> engine) {
  try {
    return new Factory(std::move(engine));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace platform::kvg
