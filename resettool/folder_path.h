// Creating a folder with every missing parent, as the logger does before its
// first line. Paths are this system's ("/" separated). A symbolic link is
// never taken for a folder on the way: a path through a link is refused, so
// the logger never writes where a link points.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace resettool {

// 0 when the folder exists afterwards; ERROR_ALREADY_EXISTS when it already
// was a folder; ERROR_INVALID_PARAMETER for an empty path or a folder of
// three characters or fewer to be made; 82 when a folder of the path cannot
// be made (a link or an unremovable file in the way, no right). A regular
// file where a folder is wanted is deleted (or its deletion scheduled) first.
// A relative path is taken from the current folder.
DWORD CreateFolderPath(std::wstring_view path);

inline constexpr DWORD kErrorCannotMake = 82;

}  // namespace resettool
