// Reads who the running program is (sockfilter/core/process_facts.h): its
// effective user, as the system acts for it, and its program file.
#pragma once

#include "sockfilter/core/process_facts.h"

namespace sockfilter {

ProcessFacts ReadProcessFacts();

// Whether the file at `path` and the folder that holds it are root's and
// writable by root alone (links followed: what runs is the file itself).
bool IsRootOwnedProgram(const std::string& path);

}  // namespace sockfilter
