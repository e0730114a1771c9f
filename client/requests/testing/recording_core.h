// A stand-in of the core client library's parental-control object for
// tests: it records every call the client makes (any thread), fails the one
// named by `failAt`, keeps the content listener it is given, and carries out
// registry writes directly, as the core would for its client.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/requests/core_binding.h"
#include "client/server/registry_access.h"

namespace client::requests::testing {

class RecordingCtrl final : public NrvBKWCore::IParentalCtrl,
                            public NrvBKWCore::IContentFilter,
                            public NrvBKWCore::IAccessProtection,
                            public NrvBKWCore::IRegistryHandler {
 public:
  std::string failAt;
  NrvBKWCore::IContentListener* listener = nullptr;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(m_lock);
    return m_calls;
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_calls.clear();
  }
  // How many calls are exactly `name`.
  std::size_t Count(const std::string& name) const {
    std::lock_guard lock(m_lock);
    std::size_t n = 0;
    for (const std::string& call : m_calls) n += call == name ? 1 : 0;
    return n;
  }

  HRESULT Call(const std::string& name) {
    std::lock_guard lock(m_lock);
    m_calls.push_back(name);
    return name == failAt ? static_cast<HRESULT>(0x80000001u) : 0;
  }
  HRESULT RegisterAsContentFilter(NrvBKWCore::IContentFilter** f) override {
    *f = this;
    return Call("RegisterAsContentFilter");
  }
  HRESULT UnregisterAsContentFilter(NrvBKWCore::IContentFilter** f) override {
    *f = nullptr;
    return Call("UnregisterAsContentFilter");
  }
  HRESULT AddContentListener(NrvBKWCore::IContentListener* l) override {
    listener = l;
    return Call("AddContentListener");
  }
  HRESULT RemoveContentListener(NrvBKWCore::IContentListener*) override { return Call("RemoveContentListener"); }
  HRESULT RegisterAsAccessProtection(NrvBKWCore::IAccessProtection** p) override {
    *p = this;
    return Call("RegisterAsAccessProtection");
  }
  HRESULT UnregisterAsAccessProtection(NrvBKWCore::IAccessProtection**) override { return Call("Unregister AP"); }
  HRESULT RegisterServiceListener(DWORD periodMs, NrvBKWCore::IServiceListener*) override {
    return Call("RegisterServiceListener " + std::to_string(periodMs));
  }
  HRESULT GetRegistryHandler(NrvBKWCore::IRegistryHandler** h) override {
    *h = this;
    return Call("GetRegistryHandler");
  }
  HRESULT RefreshUserData() override { return Call("RefreshUserData"); }
  HRESULT KillConnections() override { return Call("KillConnections"); }
  HRESULT Reserved2(void*) override { return Call("Reserved2"); }
  HRESULT Reserved3(void*, void*) override { return Call("Reserved3"); }
  HRESULT Reserved4(void*) override { return Call("Reserved4"); }
  HRESULT SetRedirectUrl(const wchar_t*) override { return Call("SetRedirectUrl"); }
  HRESULT SetLocale(const wchar_t*) override { return Call("SetLocale"); }
  HRESULT SetAffID(const wchar_t*) override { return Call("SetAffID"); }
  HRESULT DisableFeatures(std::uint64_t) override { return Call("DisableFeatures"); }
  HRESULT IgnoreAppWithCertificateName(const wchar_t*) override { return Call("Ignore"); }
  HRESULT UpdateClientState(std::uint64_t state) override { return Call("UpdateClientState " + std::to_string(state)); }
  HRESULT BlockConnectionsByProcessId(std::int32_t pid) override { return Call("Block " + std::to_string(pid)); }
  HRESULT WhitelistConnectionByConnectionId(std::uint64_t) override { return Call("Whitelist"); }
  HRESULT OpenInDesktop(const wchar_t* url) override {
    std::string text = "OpenInDesktop ";
    for (const wchar_t* c = url; c != nullptr && *c != L'\0'; ++c) text += *c < 0x80 ? static_cast<char>(*c) : '?';
    return Call(text);
  }
  HRESULT StartPageView(const wchar_t*) override { return Call("StartPageView"); }
  HRESULT StartAccessProtection() override { return Call("StartAccessProtection"); }
  HRESULT StopAccessProtection() override { return Call("StopAccessProtection"); }
  HRESULT CreateKey(HKEY root, const wchar_t* path) override { return Written(server::direct::CreateKey(root, path)); }
  HRESULT DeleteKey(HKEY root, const wchar_t* path) override { return Written(server::direct::DeleteKey(root, path)); }
  HRESULT SetStringValue(HKEY root, const wchar_t* path, const wchar_t* name, const wchar_t* value) override {
    return Written(server::direct::SetString(root, path, name, value));
  }
  HRESULT SetDwordValue(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) override {
    return Written(server::direct::SetDword(root, path, name, value));
  }
  HRESULT DeleteValue(HKEY root, const wchar_t* path, const wchar_t* name) override {
    return Written(server::direct::DeleteValue(root, path, name));
  }

 private:
  static HRESULT Written(bool done) { return done ? 0 : static_cast<HRESULT>(0x80000001u); }

  mutable std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// A loader that hands out `ctrl` for the create name and notes each name it
// was asked for; `result` other than 0 fails every load.
inline CoreInterfaceLoader LoaderOf(RecordingCtrl& ctrl, std::vector<std::string>& asked, HRESULT result = 0) {
  return [&ctrl, &asked, result](const wchar_t* library, const char* name, void** object) -> HRESULT {
    EXPECT_STREQ(library, NrvBKWCore::kLibraryName);
    asked.push_back(name);
    *object = nullptr;
    if (result != 0) return result;
    if (std::strcmp(name, NrvBKWCore::kCreateName) == 0) *object = static_cast<NrvBKWCore::IParentalCtrl*>(&ctrl);
    return 0;
  };
}

}  // namespace client::requests::testing
