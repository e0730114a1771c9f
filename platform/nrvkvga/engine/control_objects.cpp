#include "platform/nrvkvga/engine/control_objects.h"

#include <new>
#include <string>
#include <type_traits>
#include <utility>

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

// Hands out a new object through `out` (E_POINTER without one; null on
// failure), with one reference for the caller.
template <typename Out, typename Make>
HRESULT HandOut(Out** out, Make make) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded([&] {
    *out = make();
    return S_OK;
  });
}

// What a builder hands out: the finished model, read back only by this
// engine's builders and controls.
template <typename Interface, typename Model>
class Built final : public platform::RefCounted<Interface> {
 public:
  explicit Built(Model model) : m_model(std::move(model)) {}
  const Model& model() const { return m_model; }

 private:
  Model m_model;
};

using BuiltMatchObject = Built<NrvKvg::IKvgMatchObject, MatchObject>;
using BuiltRule = Built<NrvKvg::IKvgRule, Rule>;
using BuiltPolicy = Built<NrvKvg::IKvgPolicy, Policy>;

// The builders' common road: Begin starts a new model, every other call is
// refused until then, and Build hands the model out and ends it.
template <typename Interface, typename Model, typename Object>
class Builder : public platform::RefCounted<Interface> {
 protected:
  HRESULT Start(Model model) {
    m_model = std::move(model);
    m_begun = true;
    return S_OK;
  }
  // Applies `change` to the model; it gives an HRESULT, or nothing for
  // S_OK.
  template <typename Change>
  HRESULT Edit(Change change) {
    if (!m_begun) return kNotBegun;
    return Guarded([&]() -> HRESULT {
      if constexpr (std::is_void_v<decltype(change(m_model))>) {
        change(m_model);
        return S_OK;
      } else {
        return change(m_model);
      }
    });
  }
  HRESULT Finish(Object** out) {
    if (out == nullptr) return E_POINTER;
    if (!m_begun) {
      *out = nullptr;
      return kNotBegun;
    }
    return HandOut(out, [&] {
      Object* built = new Built<Object, Model>(std::move(m_model));
      m_begun = false;
      return built;
    });
  }

 private:
  Model m_model;
  bool m_begun = false;
};

class MatchObjectBuilder final
    : public Builder<NrvKvg::IKvgMatchObjectBuilder, MatchObject, NrvKvg::IKvgMatchObject> {
 public:
  HRESULT Begin(DWORD type) override {
    MatchObject object;
    object.type = type;
    return Start(std::move(object));
  }
  HRESULT AddPattern(const wchar_t* pattern, DWORD, BOOL excluded) override {
    return Edit([&](MatchObject& object) -> HRESULT {
      if (pattern == nullptr) return E_INVALIDARG;
      object.patterns.push_back({pattern, excluded != FALSE});
      return S_OK;
    });
  }
  HRESULT SetOperations(DWORD operations, DWORD, DWORD) override {
    return Edit([&](MatchObject& object) { object.operations = operations; });
  }
  HRESULT MatchId(DWORD id, DWORD kind, DWORD) override {
    return Edit([&](MatchObject& object) {
      object.matchesId = true;
      object.id = id;
      object.idKind = kind;
    });
  }
  HRESULT SetSetting(DWORD a, DWORD b, DWORD c) override {
    return Edit([&](MatchObject& object) { object.settings.push_back({a, b, c}); });
  }
  HRESULT SetSecondSetting(DWORD a, DWORD b, DWORD c) override {
    return Edit([&](MatchObject& object) { object.secondSettings.push_back({a, b, c}); });
  }
  HRESULT Build(NrvKvg::IKvgMatchObject** out) override { return Finish(out); }
};

class RuleBuilder final : public Builder<NrvKvg::IKvgRuleBuilder, Rule, NrvKvg::IKvgRule> {
 public:
  HRESULT Begin() override { return Start(Rule{}); }
  HRESULT SetGuid(const GUID& guid) override {
    return Edit([&](Rule& rule) { rule.guid = guid; });
  }
  HRESULT SetName(const wchar_t* name) override {
    return Edit([&](Rule& rule) { rule.name = name != nullptr ? name : L""; });
  }
  HRESULT SetRuleOptions(DWORD a, DWORD b, DWORD c) override {
    return Edit([&](Rule& rule) { rule.options = {a, b, c}; });
  }
  HRESULT AddMatchObject(NrvKvg::IKvgMatchObject* object, DWORD role) override {
    return Edit([&](Rule& rule) -> HRESULT {
      if (object == nullptr || (role != NrvKvg::kRoleActor && role != NrvKvg::kRoleTarget)) return E_INVALIDARG;
      const MatchObject& built = static_cast<BuiltMatchObject*>(object)->model();
      (role == NrvKvg::kRoleTarget ? rule.targets : rule.actors).push_back(built);
      return S_OK;
    });
  }
  HRESULT SetAction(DWORD action) override {
    return Edit([&](Rule& rule) { rule.action = action; });
  }
  HRESULT Build(NrvKvg::IKvgRule** out) override { return Finish(out); }
};

class PolicyBuilder final : public Builder<NrvKvg::IKvgPolicyBuilder, Policy, NrvKvg::IKvgPolicy> {
 public:
  HRESULT Begin() override { return Start(Policy{}); }
  HRESULT SetGuid(const GUID& guid) override {
    return Edit([&](Policy& policy) { policy.guid = guid; });
  }
  HRESULT SetName(const wchar_t* name) override {
    return Edit([&](Policy& policy) { policy.name = name != nullptr ? name : L""; });
  }
  HRESULT SetOption(DWORD option) override {
    return Edit([&](Policy& policy) { policy.option = option; });
  }
  HRESULT AddRule(NrvKvg::IKvgRule* rule) override {
    return Edit([&](Policy& policy) -> HRESULT {
      if (rule == nullptr) return E_INVALIDARG;
      policy.rules.push_back(static_cast<BuiltRule*>(rule)->model());
      return S_OK;
    });
  }
  HRESULT Build(NrvKvg::IKvgPolicy** out) override { return Finish(out); }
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
      Policy copy = static_cast<BuiltPolicy*>(policy)->model();
      copy.owner = m_identity;
      return m_engine->AddPolicy(std::move(copy));
    });
  }
  HRESULT AddRuleToPolicy(NrvKvg::IKvgRule* rule, const GUID& policy, DWORD) override {
    if (rule == nullptr) return E_INVALIDARG;
    return Guarded([&] { return m_engine->AddRuleToPolicy(policy, static_cast<BuiltRule*>(rule)->model()); });
  }
  HRESULT DeleteRuleFromPolicy(const GUID& policy, const GUID& rule) override {
    return Guarded([&] { return m_engine->DeleteRuleFromPolicy(policy, rule); });
  }
  HRESULT DeletePolicy(const GUID& policy, DWORD) override {
    return Guarded([&] { return m_engine->DeletePolicy(policy); });
  }

 private:
  template <typename Made, typename Out>
  HRESULT Make(Out** out) {
    return HandOut(out, [] { return new Made; });
  }

  std::shared_ptr<Engine> m_engine;
  GUID m_identity;
};

class Factory final : public platform::RefCounted<NrvKvg::IKvgControlFactory> {
 public:
  explicit Factory(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
  HRESULT CreateControl(NrvKvg::IKvgControl** out, const GUID& identity, const wchar_t*) override {
    return HandOut(out, [&] { return new Control(m_engine, identity); });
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
