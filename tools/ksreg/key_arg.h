// A key as ksreg's user writes it: a root ("HKLM", "HKCU", "HKU" or their
// long forms, any case) and an optional path, "HKLM\Software\Brackwater".
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/winreg.h"

namespace ksreg {

struct KeyArg {
  HKEY root = nullptr;
  std::wstring rootName;  // long form: "HKEY_LOCAL_MACHINE"
  std::wstring path;      // below the root, without leading or trailing backslash
  std::wstring Display() const { return path.empty() ? rootName : rootName + L"\\" + path; }
};

// False for an unknown or unsupported root, a remote key ("\\host\..."), or a
// path with an empty part.
bool ParseKeyArg(std::wstring_view text, KeyArg& out);

}  // namespace ksreg
