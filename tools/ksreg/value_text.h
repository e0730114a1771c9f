// How ksreg shows, reads and exports values: type names, the data text of
// "query" (as reg.exe prints it), the /d text of "add", and .reg lines.
//
// Value data is in the registry functions' form: strings as wchar_t arrays.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/winreg.h"

namespace ksreg {

// "REG_SZ" and so on; other types as "REG_0x<n>" (hex).
std::wstring TypeName(DWORD type);
// The types "add" accepts: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,
// REG_DWORD, REG_QWORD, REG_NONE (any case).
bool TypeFromName(std::wstring_view name, DWORD& type);

// The data as "query" prints it: strings up to their terminator, lists
// joined by "\0", numbers as 0x hex, bytes as upper-case hex pairs.
std::wstring DataText(DWORD type, const std::string& data);

// The data "add /d" means for a type: numbers in decimal or 0x hex, bytes as
// hex pairs, lists split at `separator`. Strings get their terminator(s).
// False with a message for text that does not fit the type.
bool ParseData(DWORD type, std::wstring_view text, std::wstring_view separator, std::string& out,
               std::wstring& error);

// One value of a .reg export: "name"=data, @ for the default value. Strings
// that a quoted form would not keep exactly are written as hex(n).
std::wstring ExportLine(const std::wstring& name, DWORD type, const std::string& data);

}  // namespace ksreg
