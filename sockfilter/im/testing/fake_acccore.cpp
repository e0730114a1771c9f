// The messenger core's double (fake_acccore.h).
#include "sockfilter/im/testing/fake_acccore.h"

#include <atomic>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace sockfilter::im;

template <typename Base>
class Counted : public Base {
 public:
  ULONG AddRef() override { return ++m_count; }
  ULONG Release() override {
    const ULONG left = --m_count;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Counted() = default;

 private:
  std::atomic<ULONG> m_count{1};
};

class Participant final : public Counted<IAccParticipant> {
 public:
  explicit Participant(const wchar_t* name) : m_name(name) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!SameIid(iid, IID_IAccParticipant) && !SameIid(iid, IID_IUnknown)) return E_NOINTERFACE;
    *object = static_cast<IAccParticipant*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) override {
    *name = SysAllocString(m_name.c_str());
    return S_OK;
  }

 private:
  std::wstring m_name;
};

class Message final : public Counted<IAccIm> {
 public:
  Message(const wchar_t* text, const VARIANT* time) : m_text(text == nullptr ? L"" : text) {
    if (time != nullptr) {
      m_time = *time;
      if (time->vt == VT_BSTR) m_time.bstrVal = SysAllocString(time->bstrVal);
    }
  }
  ~Message() override { VariantClear(&m_time); }
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!SameIid(iid, IID_IAccIm) && !SameIid(iid, IID_IUnknown)) return E_NOINTERFACE;
    *object = static_cast<IAccIm*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetConvertedText(const wchar_t* mimeType, BSTR* text) override {
    if (std::wstring(mimeType) != L"text/plain") return E_INVALIDARG;
    *text = SysAllocString(m_text.c_str());
    return S_OK;
  }
  HRESULT get_Property(LONG property, VARIANT* value) override {
    if (property != kImPropertyTime || m_time.vt == VT_EMPTY) return E_INVALIDARG;
    *value = m_time;
    if (m_time.vt == VT_BSTR) value->bstrVal = SysAllocString(m_time.bstrVal);
    return S_OK;
  }

 private:
  std::wstring m_text;
  VARIANT m_time;
};

class Session;

class Point final : public Counted<IConnectionPoint> {
 public:
  explicit Point(Session& session) : m_session(session) {}
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

 private:
  Session& m_session;
};

class Session final : public Counted<IAccSession>, public IConnectionPointContainer {
 public:
  explicit Session(LONG state) : m_state(state) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (SameIid(iid, IID_IAccSession) || SameIid(iid, IID_IUnknown) || SameIid(iid, IID_IDispatch)) {
      *object = static_cast<IAccSession*>(this);
    } else if (SameIid(iid, IID_IConnectionPointContainer)) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    Counted<IAccSession>::AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return Counted<IAccSession>::AddRef(); }
  ULONG Release() override { return Counted<IAccSession>::Release(); }
  HRESULT get_State(LONG* state) override {
    *state = m_state;
    return S_OK;
  }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
    if (!SameIid(iid, DIID_DAccEvents)) return E_NOINTERFACE;
    *point = new Point(*this);
    return S_OK;
  }

  void SetState(LONG state) {
    m_state = state;
    VARIANT arguments[3];
    arguments[2].vt = VT_DISPATCH;
    arguments[2].punkVal = static_cast<IAccSession*>(this);
    arguments[1].vt = VT_I4;
    arguments[1].lVal = state;
    arguments[0].vt = VT_I4;
    arguments[0].lVal = 0;
    Fire(kDispStateChange, arguments, 3);
  }
  void Fire(DISPID id, VARIANT* arguments, unsigned count) {
    std::vector<IDispatch*> sinks;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& [cookie, sink] : m_sinks) sinks.push_back(sink);
    }
    const DISPPARAMS parameters{arguments, count};
    for (IDispatch* sink : sinks) sink->Invoke(id, &parameters);
  }
  DWORD Add(IDispatch* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks[++m_nextCookie] = sink;
    return m_nextCookie;
  }
  bool Remove(DWORD cookie) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IDispatch* sink = m_sinks.count(cookie) ? m_sinks[cookie] : nullptr;
    if (sink == nullptr) return false;
    m_sinks.erase(cookie);
    sink->Release();
    return true;
  }
  int Advised() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sinks.size());
  }

 private:
  LONG m_state;
  std::mutex m_mutex;
  std::map<DWORD, IDispatch*> m_sinks;
  DWORD m_nextCookie = 0;
};

HRESULT Point::Advise(IUnknown* sink, DWORD* cookie) {
  void* events = nullptr;
  if (sink->QueryInterface(DIID_DAccEvents, &events) < 0) return E_NOINTERFACE;
  *cookie = m_session.Add(static_cast<IDispatch*>(events));
  return S_OK;
}

HRESULT Point::Unadvise(DWORD cookie) { return m_session.Remove(cookie) ? S_OK : E_INVALIDARG; }

std::mutex g_mutex;
std::vector<Session*> g_sessions;
bool g_failEnumeration = false;

Session* SessionAt(int index) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return index >= 0 && static_cast<std::size_t>(index) < g_sessions.size() ? g_sessions[index] : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT AccGetSessions(SAFEARRAY** sessions) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_failEnumeration) return E_FAIL;
  *sessions = SafeArrayCreateVector(0, static_cast<ULONG>(g_sessions.size()));
  for (std::size_t i = 0; i < g_sessions.size(); ++i) {
    (*sessions)->data[i].vt = VT_DISPATCH;
    (*sessions)->data[i].punkVal = static_cast<IAccSession*>(g_sessions[i]);
    g_sessions[i]->AddRef();
  }
  return S_OK;
}

extern "C" {

__attribute__((visibility("default"))) int FakeAccAddSession(LONG state) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sessions.push_back(new Session(state));
  return static_cast<int>(g_sessions.size()) - 1;
}

__attribute__((visibility("default"))) void FakeAccSetState(int session, LONG state) {
  if (Session* s = SessionAt(session)) s->SetState(state);
}

__attribute__((visibility("default"))) void FakeAccMessage(int session, int sent, const wchar_t* party,
                                                           const wchar_t* text, const VARIANT* time) {
  Session* s = SessionAt(session);
  if (s == nullptr) return;
  VARIANT arguments[4];
  // Last argument first: the message, the party, an unused one, the session.
  arguments[0].vt = VT_UNKNOWN;
  arguments[0].punkVal = new Message(text, time);
  if (party != nullptr) {
    arguments[1].vt = VT_DISPATCH;
    arguments[1].punkVal = new Participant(party);
  }
  arguments[3].vt = VT_DISPATCH;
  arguments[3].punkVal = static_cast<IAccSession*>(s);
  s->Fire(sent ? kDispImSent : kDispImReceived, arguments, 4);
  VariantClear(&arguments[0]);
  VariantClear(&arguments[1]);
}

__attribute__((visibility("default"))) int FakeAccAdvisedCount(int session) {
  Session* s = SessionAt(session);
  return s == nullptr ? 0 : s->Advised();
}

__attribute__((visibility("default"))) void FakeAccFailEnumeration(int fail) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failEnumeration = fail != 0;
}

__attribute__((visibility("default"))) void FakeAccReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Session* s : g_sessions) s->Release();
  g_sessions.clear();
}

}  // extern "C"
