// The loaded-module table, completed from the devices: a driver whose image
// the module list does not show is still found through its device objects,
// those named in "\Device" and those attached below and above them.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

// The module list (tag "nrvH"; the caller frees it with FreeModuleTable).
// With `withDevices`, every driver of a device in the stack of a device
// named in "\Device" adds a record, unless one with the same base and at
// least its size is there: the driver's image base and size and flags, the
// record's index as load order, and as path the loader entry's full name,
// else its base name, else the driver's own name. Null when no buffer could
// be had. PASSIVE_LEVEL.
RTL_PROCESS_MODULES* MapDevicesToModules(bool withDevices);

}  // namespace ksupport
