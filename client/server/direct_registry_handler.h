// A registry handler that makes its writes itself through the registry
// functions, for tests and for a client without a core to write for it. It
// counts its calls so that a test can tell a handled write from a direct one.
#pragma once

#include <atomic>

#include "client/server/registry_handler.h"

namespace client::server {

class DirectRegistryHandler : public NrvBKWCore::IRegistryHandler {
 public:
  bool CreateKey(HKEY root, const std::wstring& key) override;
  bool SetDwordValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value) override;
  bool SetStringValue(HKEY root, const std::wstring& key, const std::wstring& name,
                      const std::wstring& value) override;
  bool DeleteValue(HKEY root, const std::wstring& key, const std::wstring& name) override;
  bool DeleteKey(HKEY root, const std::wstring& key) override;

  // Calls received so far, whatever their outcome.
  int Calls() const { return m_calls.load(); }

 private:
  std::atomic<int> m_calls{0};
};

}  // namespace client::server
