// Provider mode for a test: the installer's mark of a product whose
// filtering runs in the preloaded socket filter (HKLM GUID value "1"), set
// or taken away under the test's root.
#pragma once

#include "platform/registry/winreg.h"

namespace testkit {

// Sets (true) or removes (false) the mark; false when the registry refused.
inline bool SetProviderMode(bool on) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackwater\\GUID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool done = true;
  if (on) {
    const unsigned char guid[16] = {0x4b, 0x53, 0x42, 0x57, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    done = RegSetValueExW(key, L"1", 0, REG_BINARY, guid, sizeof guid) == ERROR_SUCCESS;
  } else {
    RegDeleteValueW(key, L"1");
  }
  RegCloseKey(key);
  return done;
}

}  // namespace testkit
