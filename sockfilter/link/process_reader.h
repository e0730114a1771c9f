// Reads who the running program is (sockfilter/core/process_facts.h): its
// effective user, as the machine knows it, its program file, and whether
// this process is a genuine one of the suite's programs. What the process
// reads of itself comes from platform/process/own_process.h.
#pragma once

#include <optional>
#include <string>

#include "sockfilter/core/process_facts.h"

namespace sockfilter {

ProcessFacts ReadProcessFacts();

// The user of this process as the machine sees it: its uid (`uidKnown`;
// none in a user namespace of a member's making) and its name, empty when
// either cannot be read.
void ReadOwnUser(ProcessFacts& facts);

// Whether this process runs in the machine's own user namespace (where the
// core starts the suite's programs, and where a group or an owner it sees
// is the machine's), holds the suite's group (effective or supplementary),
// nothing traces it, and every file it runs code from is root's alone.
// Read anew at each call.
bool IsGenuineSelf();

// The id of the suite's group; nullopt when it cannot be read.
std::optional<std::uint32_t> SuiteGroupId();

}  // namespace sockfilter
