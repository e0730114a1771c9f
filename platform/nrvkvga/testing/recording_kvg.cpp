#include "platform/nrvkvga/testing/recording_kvg.h"

#include <atomic>

#include "platform/base/ref_counted.h"
#include "platform/text/wformat.h"

namespace NrvKvg::testing {
namespace {

using Shared = std::shared_ptr<Transcript>;
using SharedFailures = std::shared_ptr<Failures>;

std::wstring Quoted(const wchar_t* text) { return text == nullptr ? L"null" : L"\"" + std::wstring(text) + L"\""; }
std::wstring Num(DWORD n) { return std::to_wstring(n); }

class Recorder {
 protected:
  Recorder(Shared transcript, SharedFailures failures, std::wstring name)
      : m_transcript(std::move(transcript)), m_failures(std::move(failures)), m_name(std::move(name)) {}

  // Writes the line and answers the operation's result.
  HRESULT Call(const std::wstring& operation, const std::wstring& arguments = L"") {
    m_transcript->Add(arguments.empty() ? m_name + L" " + operation : m_name + L" " + operation + L" " + arguments);
    if (!m_failures) return S_OK;
    auto it = m_failures->find(m_name + L" " + operation);
    return it == m_failures->end() ? S_OK : it->second;
  }
  bool GivesNull(const std::wstring& operation) const {
    return m_failures && m_failures->count(m_name + L" " + operation + L" null") != 0;
  }

  Shared m_transcript;
  SharedFailures m_failures;
  std::wstring m_name;
};

template <typename I>
class Built final : public platform::RefCounted<I> {};

template <typename Out, typename Object>
HRESULT HandOut(HRESULT result, bool giveNull, Out** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (result != S_OK || giveNull) return result;
  *out = new Object;
  return S_OK;
}

class MatchObjectBuilder final : public platform::RefCounted<IKvgMatchObjectBuilder>, Recorder {
 public:
  MatchObjectBuilder(Shared t, SharedFailures f) : Recorder(std::move(t), std::move(f), L"object") {}
  HRESULT Begin(DWORD type) override { return Call(L"Begin", Num(type)); }
  HRESULT AddPattern(const wchar_t* pattern, DWORD kind, BOOL excluded) override {
    return Call(L"AddPattern", Quoted(pattern) + L" " + Num(kind) + (excluded ? L" exclude" : L" include"));
  }
  HRESULT SetOperations(DWORD a, DWORD b, DWORD c) override {
    return Call(L"SetOperations", Num(a) + L" " + Num(b) + L" " + Num(c));
  }
  HRESULT MatchId(DWORD id, DWORD kind, DWORD c) override {
    return Call(L"MatchId", Num(id) + L" " + Num(kind) + L" " + Num(c));
  }
  HRESULT SetSetting(DWORD a, DWORD b, DWORD c) override {
    return Call(L"SetSetting", Num(a) + L" " + Num(b) + L" " + Num(c));
  }
  HRESULT SetSecondSetting(DWORD a, DWORD b, DWORD c) override {
    return Call(L"SetSecondSetting", Num(a) + L" " + Num(b) + L" " + Num(c));
  }
  HRESULT Build(IKvgMatchObject** out) override {
    return HandOut<IKvgMatchObject, Built<IKvgMatchObject>>(Call(L"Build"), GivesNull(L"Build"), out);
  }
};

class RuleBuilder final : public platform::RefCounted<IKvgRuleBuilder>, Recorder {
 public:
  RuleBuilder(Shared t, SharedFailures f) : Recorder(std::move(t), std::move(f), L"rule") {}
  HRESULT Begin() override { return Call(L"Begin"); }
  HRESULT SetGuid(const GUID& guid) override { return Call(L"SetGuid", GuidText(guid)); }
  HRESULT SetName(const wchar_t* name) override { return Call(L"SetName", Quoted(name)); }
  HRESULT SetRuleOptions(DWORD a, DWORD b, DWORD c) override {
    return Call(L"SetRuleOptions", Num(a) + L" " + Num(b) + L" " + Num(c));
  }
  HRESULT AddMatchObject(IKvgMatchObject* object, DWORD role) override {
    return Call(L"AddMatchObject", (object == nullptr ? L"null " : L"") + Num(role));
  }
  HRESULT SetAction(DWORD action) override { return Call(L"SetAction", Num(action)); }
  HRESULT Build(IKvgRule** out) override {
    return HandOut<IKvgRule, Built<IKvgRule>>(Call(L"Build"), GivesNull(L"Build"), out);
  }
};

class PolicyBuilder final : public platform::RefCounted<IKvgPolicyBuilder>, Recorder {
 public:
  PolicyBuilder(Shared t, SharedFailures f) : Recorder(std::move(t), std::move(f), L"policy") {}
  HRESULT Begin() override { return Call(L"Begin"); }
  HRESULT SetGuid(const GUID& guid) override { return Call(L"SetGuid", GuidText(guid)); }
  HRESULT SetName(const wchar_t* name) override { return Call(L"SetName", Quoted(name)); }
  HRESULT SetOption(DWORD option) override { return Call(L"SetOption", Num(option)); }
  HRESULT AddRule(IKvgRule* rule) override { return Call(L"AddRule", rule == nullptr ? L"null" : L""); }
  HRESULT Build(IKvgPolicy** out) override {
    return HandOut<IKvgPolicy, Built<IKvgPolicy>>(Call(L"Build"), GivesNull(L"Build"), out);
  }
};

class Control final : public IKvgControl, Recorder {
 public:
  Control(Shared t, SharedFailures f) : Recorder(std::move(t), std::move(f), L"control") {}
  ULONG Release() override {
    Call(L"Release");
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetPolicyBuilder(IKvgPolicyBuilder** out) override {
    return Get(L"GetPolicyBuilder", out, [&] { return new PolicyBuilder(m_transcript, m_failures); });
  }
  HRESULT GetRuleBuilder(IKvgRuleBuilder** out) override {
    return Get(L"GetRuleBuilder", out, [&] { return new RuleBuilder(m_transcript, m_failures); });
  }
  HRESULT GetMatchObjectBuilder(IKvgMatchObjectBuilder** out) override {
    return Get(L"GetMatchObjectBuilder", out, [&] { return new MatchObjectBuilder(m_transcript, m_failures); });
  }
  HRESULT AddPolicy(IKvgPolicy* policy) override { return Call(L"AddPolicy", policy == nullptr ? L"null" : L""); }
  HRESULT AddRuleToPolicy(IKvgRule* rule, const GUID& policy, DWORD flags) override {
    return Call(L"AddRuleToPolicy", (rule == nullptr ? L"null " : L"") + GuidText(policy) + L" " + Num(flags));
  }
  HRESULT DeleteRuleFromPolicy(const GUID& policy, const GUID& rule) override {
    return Call(L"DeleteRuleFromPolicy", GuidText(policy) + L" " + GuidText(rule));
  }
  HRESULT DeletePolicy(const GUID& policy, DWORD flags) override {
    return Call(L"DeletePolicy", GuidText(policy) + L" " + Num(flags));
  }

 private:
  ~Control() = default;
  template <typename Out, typename Make>
  HRESULT Get(const wchar_t* operation, Out** out, Make make) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const HRESULT result = Call(operation);
    if (result != S_OK || GivesNull(operation)) return result;
    *out = make();
    return S_OK;
  }
  std::atomic<ULONG> m_references{1};
};

class Factory final : public IKvgControlFactory, Recorder {
 public:
  Factory(Shared t, SharedFailures f) : Recorder(std::move(t), std::move(f), L"factory") {}
  ULONG Release() override {
    Call(L"Release");
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateControl(IKvgControl** out, const GUID& identity, const wchar_t* productName) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    const HRESULT result = Call(L"CreateControl", GuidText(identity) + L" " + Quoted(productName));
    if (result != S_OK || GivesNull(L"CreateControl")) return result;
    *out = new Control(m_transcript, m_failures);
    return S_OK;
  }

 private:
  ~Factory() = default;
  std::atomic<ULONG> m_references{1};
};

}  // namespace

void Transcript::Add(std::wstring line) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.push_back(std::move(line));
}

std::vector<std::wstring> Transcript::Lines() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines;
}

void Transcript::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

IKvgControlFactory* NewRecordingFactory(std::shared_ptr<Transcript> transcript, std::shared_ptr<Failures> failures) {
  return new Factory(std::move(transcript), std::move(failures));
}

std::wstring GuidText(const GUID& guid) {
  return platform::text::FormatW(L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                                 guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                                 guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

}  // namespace NrvKvg::testing
