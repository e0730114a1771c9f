// The reset tool of the earlier parental-control product, as the suite names
// it ("ZrkReset.exe"); its file here is PlatformFileName of that name,
// "ZrkReset".
#pragma once

namespace common::loader {

inline constexpr const wchar_t* kResetToolProgramName = L"ZrkReset.exe";

}  // namespace common::loader
