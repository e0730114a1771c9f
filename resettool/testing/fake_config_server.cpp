// Test double of the earlier product's configuration server and user
// manager: an in-process server module that answers the interfaces the reset
// tool calls, keeps the product's settings as "name=value" lines in a state
// file (fake_server_state.h) and writes every change back to it, so that a
// test seeds the settings and reads the outcome from one dump.
//
// State names: "global.<item>", "list.<item>" (a count), "user.count",
// "user.<n>.name", "user.<n>.<item>", "user.<n>.slots" (time-limit slots set
// true, counted at each day's Apply), "admin.type|role|flag". Failures to play: "fail.set.<object>.<item>"
// = 1 (negative HRESULT) or 2 (failure only in the result),
// "fail.remove.<item>" likewise, "rpc_once" = 1 (the first question for the
// configuration interface answers an RPC error), "fail.recreate" = n (the
// next n creations after that error fail with E_FAIL). Counters: "writes.<object>.<item>",
// "apply.<object>".
#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "resettool/com_types.h"
#include "resettool/testing/fake_server_state.h"

namespace {

using namespace resettool;

std::mutex g_lock;
std::map<std::string, long>* g_state = nullptr;
std::map<std::string, std::string>* g_names = nullptr;
std::map<std::string, std::set<std::string>>* g_trueSlots = new std::map<std::string, std::set<std::string>>();
std::map<std::string, long>* g_slotWrites = new std::map<std::string, long>();

// What the file looked like when this module last read or wrote it: a test
// that seeds the file anew is seen at the next call.
std::filesystem::file_time_type g_seen;

std::filesystem::file_time_type StampOf() {
  std::error_code error;
  return std::filesystem::last_write_time(testing_fake::StateFile(), error);
}

void Load() {
  if (g_state != nullptr && StampOf() == g_seen) return;
  if (g_state == nullptr) {
    g_state = new std::map<std::string, long>();
    g_names = new std::map<std::string, std::string>();
  }
  g_state->clear();
  g_names->clear();
  g_seen = StampOf();
  std::ifstream in(testing_fake::StateFile());
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".name") == 0) {
      (*g_names)[key] = value;
    } else {
      (*g_state)[key] = std::strtol(value.c_str(), nullptr, 0);
    }
  }
}

void Save() {
  std::ofstream out(testing_fake::StateFile(), std::ios::trunc);
  for (const auto& [key, value] : *g_state) out << key << "=" << value << "\n";
  for (const auto& [key, value] : *g_names) out << key << "=" << value << "\n";
  out.close();
  g_seen = StampOf();
}

long Get(const std::string& key) {
  std::lock_guard<std::mutex> hold(g_lock);
  Load();
  auto it = g_state->find(key);
  return it == g_state->end() ? 0 : it->second;
}

void Set(const std::string& key, long value) {
  std::lock_guard<std::mutex> hold(g_lock);
  Load();
  (*g_state)[key] = value;
  Save();
}

void Add(const std::string& key, long delta) { Set(key, Get(key) + delta); }

template <typename Interface>
class Object : public Interface {
 public:
  explicit Object(const IID& iid) : m_iid(iid) {}
  virtual ~Object() = default;
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == m_iid || iid == IID_IUnknown) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG count = --m_refs;
    if (count == 0) delete this;
    return count;
  }

 private:
  IID m_iid;
  std::atomic<ULONG> m_refs{1};
};

VARIANT ObjectVariant(IUnknown* object) {
  VARIANT value;
  value.vt = VT_UNKNOWN;
  value.punkVal = object;
  return value;
}

// Whether a write to `key` is to fail, and how.
HRESULT PlayFailure(const std::string& key, LONG* result) {
  const long mode = Get("fail." + key);
  if (mode == 1) return E_FAIL;
  if (mode == 2 && result != nullptr) *result = 0x10;
  return S_OK;
}

class Item : public Object<IConfigItem> {
 public:
  explicit Item(std::string prefix) : Object(IID_IConfigItem), m_prefix(std::move(prefix)) {}

  HRESULT GetValue(LONG item, VARIANT* value, LONG* result) override;
  HRESULT SetValue(LONG item, VARIANT value, LONG* result) override {
    if (result != nullptr) *result = 0;
    const std::string key = m_prefix + "." + std::to_string(item);
    const HRESULT failure = PlayFailure("set." + key, result);
    const std::size_t day = m_prefix.find(".day.");
    if (day != std::string::npos) {
      // A time-limit slot: kept in memory, counted into "<user>.slots" and
      // "writes.<user>.slots" when the day is applied.
      std::lock_guard<std::mutex> hold(g_lock);
      const std::string user = m_prefix.substr(0, day);
      ++(*g_slotWrites)[user];
      if (failure < 0 || (result != nullptr && *result != 0)) return failure;
      auto& set = (*g_trueSlots)[user];
      if (value.vt == VT_BOOL && value.boolVal == VARIANT_TRUE) {
        set.insert(key);
      } else {
        set.erase(key);
      }
      return S_OK;
    }
    Add("writes." + key, 1);
    if (failure < 0 || (result != nullptr && *result != 0)) return failure;
    Set(key, value.vt == VT_BOOL ? (value.boolVal == VARIANT_TRUE ? 1 : 0) : value.lVal);
    return S_OK;
  }
  HRESULT Apply(LONG* result) override {
    if (result != nullptr) *result = 0;
    const std::size_t day = m_prefix.find(".day.");
    if (day == std::string::npos) {
      Add("apply." + m_prefix, 1);
      return S_OK;
    }
    const std::string user = m_prefix.substr(0, day);
    long count = 0;
    long writes = 0;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      count = static_cast<long>((*g_trueSlots)[user].size());
      writes = (*g_slotWrites)[user];
    }
    Set(user + ".slots", count);
    Set("writes." + user + ".slots", writes);
    return S_OK;
  }

 private:
  std::string m_prefix;
};

HRESULT Item::GetValue(LONG item, VARIANT* value, LONG* result) {
  if (value == nullptr) return E_POINTER;
  if (result != nullptr) *result = 0;
  const std::string key = m_prefix + "." + std::to_string(item);
  const bool isUser = m_prefix.rfind("user.", 0) == 0 && m_prefix.find('.', 5) == std::string::npos;
  if (isUser && item == 200) {
    std::lock_guard<std::mutex> hold(g_lock);
    Load();
    const std::string name = (*g_names)[m_prefix + ".name"];
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(std::wstring(name.begin(), name.end()).c_str());
    return S_OK;
  }
  if (isUser && item == 210) {
    *value = ObjectVariant(new Item(m_prefix + ".week"));
    return S_OK;
  }
  if (m_prefix.size() > 5 && m_prefix.compare(m_prefix.size() - 5, 5, ".week") == 0) {
    const std::string user = m_prefix.substr(0, m_prefix.size() - 5);
    *value = ObjectVariant(new Item(user + ".day." + std::to_string(item)));
    return S_OK;
  }
  const bool isInteger = (m_prefix == "global" && item == 211) || (isUser && item == 203);
  if (isInteger) {
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(Get(key));
  } else {
    value->vt = VT_BOOL;
    value->boolVal = Get(key) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

class Enumerator : public Object<IEnumVARIANT> {
 public:
  Enumerator() : Object(IID_IEnumVARIANT) {}
  HRESULT Next(ULONG count, VARIANT* values, ULONG* fetched) override {
    if (count != 1 || values == nullptr) return E_INVALIDARG;
    if (m_next >= Get("user.count")) return S_FALSE;
    *values = ObjectVariant(new Item("user." + std::to_string(m_next++)));
    if (fetched != nullptr) *fetched = 1;
    return S_OK;
  }
  HRESULT Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT Reset() override {
    m_next = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

 private:
  long m_next = 0;
};

HRESULT RemoveListItems(LONG item, LONG* result) {
  if (result != nullptr) *result = 0;
  const HRESULT failure = PlayFailure("remove." + std::to_string(item), result);
  Add("writes.list." + std::to_string(item), 1);
  if (failure < 0 || (result != nullptr && *result != 0)) return failure;
  Set("list." + std::to_string(item), 0);
  return S_OK;
}

class Collection : public Object<IConfigCollection> {
 public:
  explicit Collection(LONG item) : Object(IID_IConfigCollection), m_item(item) {}
  HRESULT get__NewEnum(IUnknown** enumerator) override {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = m_item == 102 ? new Enumerator() : nullptr;
    return *enumerator != nullptr ? S_OK : E_NOTIMPL;
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT RemoveAll(LONG* result) override { return RemoveListItems(m_item, result); }
  HRESULT Apply(LONG* result) override {
    if (result != nullptr) *result = 0;
    Add("apply.list." + std::to_string(m_item), 1);
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    *count = static_cast<LONG>(m_item == 102 ? Get("user.count") : Get("list." + std::to_string(m_item)));
    return S_OK;
  }

 private:
  LONG m_item;
};

class SiteList : public Object<ISiteList> {
 public:
  explicit SiteList(LONG item) : Object(IID_ISiteList), m_item(item) {}
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT RemoveAll(LONG* result) override { return RemoveListItems(m_item, result); }
  HRESULT Apply(LONG* result) override {
    if (result != nullptr) *result = 0;
    Add("apply.list." + std::to_string(m_item), 1);
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    *count = static_cast<LONG>(Get("list." + std::to_string(m_item)));
    return S_OK;
  }

 private:
  LONG m_item;
};

class ConfigServer : public Object<IConfigServer> {
 public:
  ConfigServer() : Object(IID_IConfigServer) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (iid == IID_IConfigServer && Get("rpc_once") > 0) {
      Set("rpc_once", Get("rpc_once") - 1);
      Set("rpc_fired", 1);
      *object = nullptr;
      return static_cast<HRESULT>(0x800706BAu);  // the RPC server is unavailable
    }
    return Object::QueryInterface(iid, object);
  }
  HRESULT GetValue(LONG item, VARIANT* value, LONG* result) override {
    if (value == nullptr) return E_POINTER;
    if (result != nullptr) *result = 0;
    switch (item) {
      case 100: *value = ObjectVariant(new Item("global")); return S_OK;
      case 102: *value = ObjectVariant(new Collection(102)); return S_OK;
      case 103:
      case 104: *value = ObjectVariant(new SiteList(item)); return S_OK;
      case 108: *value = ObjectVariant(new Collection(108)); return S_OK;
      default: return E_INVALIDARG;
    }
  }
};

class UserAccount : public Object<IUserAccount> {
 public:
  UserAccount() : Object(IID_IUnknown) {}
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT GetUserType(LONG* value, LONG* result) override { return Answer("admin.type", value, result); }
  HRESULT GetUserRole(LONG* value, LONG* result) override { return Answer("admin.role", value, result); }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetAdminFlag(LONG* value, LONG* result) override { return Answer("admin.flag", value, result); }

 private:
  static HRESULT Answer(const char* key, LONG* value, LONG* result) {
    *value = static_cast<LONG>(Get(key));
    if (result != nullptr) *result = 0;
    return S_OK;
  }
};

class UserManager : public Object<IUserManager> {
 public:
  UserManager() : Object(IID_IUserManager) {}
  HRESULT GetUserBySession(LONG, IUserAccount** user, LONG* result) override {
    if (result != nullptr) *result = 0;
    *user = new UserAccount();
    return S_OK;
  }
};

class ClassObject : public Object<IServerClassObject> {
 public:
  explicit ClassObject(const CLSID& clsid) : Object(IID_IServerClassObject), m_clsid(clsid) {}
  HRESULT CreateInstance(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (Get("fail.create") > 0) {
      Set("fail.create", Get("fail.create") - 1);
      return E_FAIL;
    }
    if (Get("rpc_fired") > 0 && Get("fail.recreate") > 0) {
      Set("fail.recreate", Get("fail.recreate") - 1);
      return E_FAIL;
    }
    if (m_clsid == CLSID_ConfigServer) {
      // The RPC error to play is for the caller's own question, not this one.
      auto* server = new ConfigServer();
      const HRESULT hr = server->Object<IConfigServer>::QueryInterface(iid, object);
      server->Release();
      return hr;
    }
    auto* manager = new UserManager();
    const HRESULT hr = manager->QueryInterface(iid, object);
    manager->Release();
    return hr;
  }

 private:
  CLSID m_clsid;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid,
                                                                            void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_ConfigServer) && !(clsid == CLSID_UserManager)) return static_cast<HRESULT>(0x80040111u);
  auto* classObject = new ClassObject(clsid);
  const HRESULT hr = classObject->QueryInterface(iid, object);
  classObject->Release();
  return hr;
}

// Drops what the module holds in memory, so that the next call reads the
// state file afresh (for tests that load the module into their own process).
extern "C" __attribute__((visibility("default"))) void FakeConfigServerForget() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state != nullptr) {
    delete g_state;
    delete g_names;
    g_state = nullptr;
    g_names = nullptr;
  }
  g_trueSlots->clear();
  g_slotWrites->clear();
}
