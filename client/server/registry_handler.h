// The narrow road by which the client's protected HKLM writes reach the
// filtering core, which writes them on the client's behalf while its
// self-protection guards the product's keys. The core's client library gives
// the client one of these; until then DirectRegistryHandler stands in.
#pragma once

#include <string>

#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"

namespace NrvBKWCore {

class IRegistryHandler {
 public:
  virtual ~IRegistryHandler() = default;
  // Each asks for one write of the registry under `root` (a predefined key)
  // and `key` (a path below it); true when the write was carried out.
  virtual bool CreateKey(HKEY root, const std::wstring& key) = 0;
  virtual bool SetDwordValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value) = 0;
  virtual bool SetStringValue(HKEY root, const std::wstring& key, const std::wstring& name,
                              const std::wstring& value) = 0;
  virtual bool DeleteValue(HKEY root, const std::wstring& key, const std::wstring& name) = 0;
  virtual bool DeleteKey(HKEY root, const std::wstring& key) = 0;
};

}  // namespace NrvBKWCore
