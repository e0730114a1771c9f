// The reset tool from start to end: one copy at a time, the log with its
// version line, the administrator test, the reset, and the exit code.
#pragma once

#include <filesystem>

namespace resettool {

inline constexpr const char* kToolVersion = "2.0.111.0";
// The single-instance guard, one for the whole machine, under the root.
inline constexpr const char* kInstanceLockFile = "/run/ZrkReset-{25E43202-D348-43a5-ACCA-5BC107693425}.lock";
std::filesystem::path InstanceLockFile();

// 0 when another copy runs (nothing is written then) or every reset step
// succeeded; 1 when the user is no administrator (a run without root's
// rights never is one) or a step failed.
int RunResetTool();

}  // namespace resettool
