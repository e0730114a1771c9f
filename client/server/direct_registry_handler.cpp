#include "client/server/direct_registry_handler.h"

#include "client/server/registry_access.h"

namespace client::server {

bool DirectRegistryHandler::CreateKey(HKEY root, const std::wstring& key) {
  ++m_calls;
  return direct::CreateKey(root, key);
}

bool DirectRegistryHandler::SetDwordValue(HKEY root, const std::wstring& key, const std::wstring& name,
                                          DWORD value) {
  ++m_calls;
  return direct::SetDword(root, key, name, value);
}

bool DirectRegistryHandler::SetStringValue(HKEY root, const std::wstring& key, const std::wstring& name,
                                           const std::wstring& value) {
  ++m_calls;
  return direct::SetString(root, key, name, value);
}

bool DirectRegistryHandler::DeleteValue(HKEY root, const std::wstring& key, const std::wstring& name) {
  ++m_calls;
  return direct::DeleteValue(root, key, name);
}

bool DirectRegistryHandler::DeleteKey(HKEY root, const std::wstring& key) {
  ++m_calls;
  return direct::DeleteKey(root, key);
}

}  // namespace client::server
