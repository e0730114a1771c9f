// The scan plug-in driver: its entry, which fetches the platform descriptor
// from the platform core driver, creates the plug-in and hands it to the
// platform's plug-in manager, and its clean-up. The driver has no unload
// routine until the platform unloads the plug-in.
#pragma once

#include "drivers/kvgscan/kvgscan_plugin.h"

namespace kvgscan {

inline constexpr ULONG kServiceNameChars = 149;

NTSTATUS KvgScanDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

// The service name is the registry path's last component (at most 149
// characters). The service key is opened for reading; only when it opens is
// "AltServiceName" read (when asked) and the descriptor fetched (when asked).
// Null when there is no descriptor.
const PlatformDescriptor* KvgScanAttachPlatform(const UNICODE_STRING* registryPath, WCHAR* serviceName,
                                                WCHAR* altServiceName, bool wantDescriptor);
// Asks "\Device\quarnel" for the descriptor; true when it answered one.
bool KvgScanQueryPlatformDescriptor(const WCHAR* serviceName, PlatformDescriptor* out);
// "\Device\<service>.<version>" linked to "\Driver\<service>" (deleted first;
// created when asked).
void KvgScanSetVersionLink(DRIVER_OBJECT* driver, const WCHAR* version, bool create);
NTSTATUS KvgScanRegisterPlugin(KvgScanPlugin* plugin);
// A failure status is written as the REG_DWORD "DriverEntry" of the service key.
void KvgScanWriteStartStatus(const UNICODE_STRING* registryPath, NTSTATUS status);
// Deletes the version link and runs the library's exit routines.
void KvgScanCleanup(DRIVER_OBJECT* driver);

// The plug-in the platform holds, or null.
KvgScanPlugin* CurrentPlugin();

}  // namespace kvgscan
