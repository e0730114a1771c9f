// Reads who the running program is (sockfilter/core/process_facts.h): its
// effective user, as the system acts for it, its program file, and whether
// this process is a genuine one of the suite's programs. What the process
// reads of itself comes from platform/process/own_process.h.
#pragma once

#include <optional>
#include <string>

#include "sockfilter/core/process_facts.h"

namespace sockfilter {

ProcessFacts ReadProcessFacts();

// Whether this process holds the suite's group (effective or
// supplementary), nothing traces it, and every file it runs code from is
// root's alone. Read anew at each call.
bool IsGenuineSelf();

// The id of the suite's group; nullopt when it cannot be read.
std::optional<std::uint32_t> SuiteGroupId();

}  // namespace sockfilter
