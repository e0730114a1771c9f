// The member's client as the configuration tool finds and starts it: a
// process of the calling user named "ksd" (the installed program's name),
// and the installed program (HKLM "Software\Brackwater\Settings" "Dir")
// started detached when none runs, then looked for for up to ten seconds.
#pragma once

#include <filesystem>

namespace configtool {

// "<Dir>/ksd"; empty without an install folder.
std::filesystem::path InstalledClientProgram();

// A process of this user runs the client.
bool IsClientRunning();

// True when the client runs, after starting it when it did not: a start
// waits five seconds, then looks up to five times a second apart.
bool EnsureClientRunning();

}  // namespace configtool
