// netwedge, the network intermediate driver: it places a virtual miniport
// over each adapter it binds and runs every frame that crosses a binding
// through the callback tables of its attached clients, which may pass, drop,
// hold and resume frames or inject their own. This header is what loads and
// unloads it; clients attach through its control device (client_interface.h).
#pragma once

#include "drivers/ntemu/ndis.h"

namespace netwedge {

inline constexpr const WCHAR* kDeviceName = u"\\Device\\netwedge";
inline constexpr const WCHAR* kSymbolicName = u"\\Device\\netwedge.GRANITE.15.6.0.560";

NTSTATUS NetwedgeDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
// The unload handler registered with NDIS.
void NetwedgeUnload(DRIVER_OBJECT* driver);

// The configuration read at entry (for tests and the host tool).
struct NetwedgeSettings {
  ULONG poolSize;
  ULONG maxPacketSize;
  ULONG minStackSize;
};
// Zeroes when the driver is not loaded.
NetwedgeSettings CurrentSettings();

}  // namespace netwedge
