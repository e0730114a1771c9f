// The scan plug-in object that the driver hands to the platform's plug-in
// manager: reference-counted, with three interfaces (main, connect, scan).
// It connects to the scanner service and the registration factory when the
// platform offers them, registers its scan handler, and answers each access
// request with verdict 0 or 16.
//
// The platform announces, connects and removes providers one at a time; scan
// requests may arrive on many threads at once and share the plug-in lock,
// which provider changes to the scanner service take exclusively.
#pragma once

#include "drivers/kvgscan/platform_interfaces.h"

namespace kvgscan {

inline constexpr const WCHAR* kVersionText = u"GRANITE.15.6.0.560";

// An executive resource that remembers its exclusive owner and how often it
// took the resource.
struct PluginLock {
  ERESOURCE resource;
  PETHREAD exclusiveOwner;
  LONG recursion;
};

struct KvgScanPlugin {
  const Slot* mainTable;
  const Slot* connectTable;
  const Slot* scanTable;
  LONG referenceCount;
  void* manager;
  void* connection;
  ScannerService* scanner;
  PluginLock lock;
  void* registration;
  BOOLEAN active;
  BOOLEAN registered;
  // The platform unloaded the plug-in: the driver may go once the last
  // reference is dropped, and not before.
  BOOLEAN unloaded;
};

// Allocated from the library's default pool; null when that fails. The
// caller holds the first reference.
KvgScanPlugin* CreatePlugin(void* manager);
LONG PluginAddRef(KvgScanPlugin* plugin);
LONG PluginRelease(KvgScanPlugin* plugin);
// Inactive: no new provider is taken; the platform connection is let go.
void DeactivatePlugin(KvgScanPlugin* plugin);

// The interface pointers handed to the platform.
inline void* MainInterface(KvgScanPlugin* plugin) { return &plugin->mainTable; }
inline void* ConnectInterface(KvgScanPlugin* plugin) { return &plugin->connectTable; }
inline void* ScanInterface(KvgScanPlugin* plugin) { return &plugin->scanTable; }

// The version record: u32 4, u32 4, 22 zero bytes, the version text from
// byte 30, terminated and cut to fit; `written` is 32 + 2 * characters.
// A buffer under 32 bytes gives STATUS_INVALID_PARAMETER.
NTSTATUS KvgScanQueryVersion(void* buffer, ULONG size, ULONG* written);

// Scan-table slot 1.
void KvgScanRequest(void* scanInterface, void* request, ULONG* verdict, ULONG* flag);

// Main-table slot 2, called by the platform: waits (up to 1000 steps of
// 50 ms) until only the platform's reference is left and drops it. The
// driver may unload (it supplies that last step) once the last reference
// is gone: at once, or, when a holder outlasted the wait, when that holder
// releases the plug-in. Code that may still be called is never unloaded.
void SetUnloadCompletion(void (*completion)());

}  // namespace kvgscan
