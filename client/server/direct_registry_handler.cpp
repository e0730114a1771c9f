#include "client/server/direct_registry_handler.h"

#include "client/server/registry_access.h"

namespace client::server {
namespace {

HRESULT Result(bool done) { return done ? NrvBKWCore::kResultOk : NrvBKWCore::kResultFail; }

}  // namespace

HRESULT DirectRegistryHandler::CreateKey(HKEY root, const wchar_t* key) {
  ++m_calls;
  return Result(direct::CreateKey(root, key));
}

HRESULT DirectRegistryHandler::DeleteKey(HKEY root, const wchar_t* key) {
  ++m_calls;
  return Result(direct::DeleteKey(root, key));
}

HRESULT DirectRegistryHandler::SetStringValue(HKEY root, const wchar_t* key, const wchar_t* name,
                                              const wchar_t* value) {
  ++m_calls;
  return Result(direct::SetString(root, key, name, value));
}

HRESULT DirectRegistryHandler::SetDwordValue(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value) {
  ++m_calls;
  return Result(direct::SetDword(root, key, name, value));
}

HRESULT DirectRegistryHandler::DeleteValue(HKEY root, const wchar_t* key, const wchar_t* name) {
  ++m_calls;
  return Result(direct::DeleteValue(root, key, name));
}

}  // namespace client::server
