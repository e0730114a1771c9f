// The text form of ids, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", as the
// engine writes them to its journal and as scripts and settings name them.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace NrvFire {

// Upper-case hexadecimal in braces.
std::wstring FormatGuid(const GUID& guid);
std::string FormatGuidUtf8(const GUID& guid);

// Reads the form above, braces optional, hexadecimal in either case. False,
// with `*guid` untouched, for anything else.
bool ParseGuid(std::wstring_view text, GUID* guid);
bool ParseGuid(std::string_view text, GUID* guid);

}  // namespace NrvFire
