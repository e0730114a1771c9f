// The descriptor that the platform's kernel drivers hand each other, the
// platform's service table, and the interface-object convention they share:
// an object's first word points to a table of operations in a fixed slot
// order. Both drivers meet the platform through these layouts.
#pragma once

#include <cstddef>

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

using Slot = void (*)();

// The operation in `slot` of an interface object's table.
template <class F>
F* SlotOf(const void* object, int slot) {
  const Slot* table = *static_cast<const Slot* const*>(object);
  return reinterpret_cast<F*>(table[slot]);
}

inline constexpr ULONG kDescriptorMagic = 0x43444C41;  // "ALDC" in memory order
inline constexpr ULONG kInterfaceVersion = 156000;
inline constexpr ULONG kQueryDescriptorCode = 0x422034;

struct PlatformServiceTable;

struct PlatformDescriptor {
  ULONG magic;
  ULONG highestVersion;
  ULONG lowestVersion;
  ULONG unused;
  void* pluginManager;
  PlatformServiceTable* serviceTable;
  UCHAR rest[48];
};
static_assert(sizeof(PlatformDescriptor) == 80);
static_assert(offsetof(PlatformDescriptor, pluginManager) == 16);
static_assert(offsetof(PlatformDescriptor, serviceTable) == 24);

// Registers a connect interface; stores the platform connection object.
using RegisterConnectTableFn = NTSTATUS(void* connectInterface, void** connection);
// The packet driver's attach entry (used by netwedge).
using ConnectClientFn = NTSTATUS(void* registry, void** connection);

struct PlatformServiceTable {
  void* entries[25];
  RegisterConnectTableFn* registerConnectTable;  // byte offset 200
  ConnectClientFn* connectClient;                // byte offset 208
};
static_assert(offsetof(PlatformServiceTable, registerConnectTable) == 200);
static_assert(offsetof(PlatformServiceTable, connectClient) == 208);

}  // namespace ksupport
