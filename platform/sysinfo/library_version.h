// The version a shared library reports about itself through its exported
// "DllGetVersion" function, as the suite's own libraries export it.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::sysinfo {

// Loads the library (a file name is looked up as the dynamic loader looks up
// libraries; a path with "/" is used as it is), calls its "DllGetVersion"
// with a zeroed record whose size is 20, and unloads it. False for a library
// that cannot be loaded, has no such export, or whose call fails; `info` is
// then zeroed.
bool QueryLibraryVersion(std::string_view fileName, DLLVERSIONINFO& info);

}  // namespace platform::sysinfo
