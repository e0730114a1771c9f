// The one place where the suite's Windows-style module names become the file
// names of this system: the callers name the platform's libraries and the
// suite's programs as they were always named ("nrvqmxa.dll", "ksd.exe"), and
// every file look-up goes through here.
#pragma once

#include <string>
#include <string_view>

namespace common::loader {

// The file name of a module: in the last component of `name` (after the last
// "/" or "\"), "<x>.dll" becomes "lib<x>.so" and "<x>.exe" becomes "<x>"
// (the extension matched in any case; the rest kept as written). Anything
// else, and a bare ".dll" or ".exe", is returned unchanged; folders in front
// are kept as they are.
//   "nrvqmxa.dll" -> "libnrvqmxa.so", "ksd.exe" -> "ksd",
//   "/opt/x/nrvfwctl.DLL" -> "/opt/x/libnrvfwctl.so", "libfoo.so" -> "libfoo.so"
std::wstring PlatformFileName(std::wstring_view name);

}  // namespace common::loader
