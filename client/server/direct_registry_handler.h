// A registry handler that makes its writes itself through the registry
// functions, for tests and for a client without a core to write for it. It
// counts its calls so that a test can tell a handled write from a direct one.
#pragma once

#include <atomic>

#include "core/clientlib/nrvbkwcore.h"

namespace client::server {

class DirectRegistryHandler : public NrvBKWCore::IRegistryHandler {
 public:
  virtual ~DirectRegistryHandler() = default;

  HRESULT CreateKey(HKEY root, const wchar_t* key) override;
  HRESULT DeleteKey(HKEY root, const wchar_t* key) override;
  HRESULT SetStringValue(HKEY root, const wchar_t* key, const wchar_t* name, const wchar_t* value) override;
  HRESULT SetDwordValue(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value) override;
  HRESULT DeleteValue(HKEY root, const wchar_t* key, const wchar_t* name) override;

  // Calls received so far, whatever their outcome.
  int Calls() const { return m_calls.load(); }

 private:
  std::atomic<int> m_calls{0};
};

}  // namespace client::server
