// The System process and where the kernel keeps two things the drivers read
// from its objects: a process's image name and a thread's start address.
// Filled by a static initialiser, which runs in the System process.
#pragma once

#include "drivers/ksupport/library_globals.h"

namespace ksupport {

void FillSystemProcessRecord();
const SystemProcessRecord& SystemProcess();

}  // namespace ksupport
