// The library's globals: one set per driver image, as the image's data
// section holds them. The emulated loader gives each loaded image a fresh set.
#pragma once

#include <cstdint>

#include "drivers/ksupport/routine_table.h"
#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

inline constexpr int kExitSlots = 15;

struct ExitNode {
  void (*routine)();
  ExitNode* next;
};

struct SystemProcessRecord {
  PEPROCESS process = nullptr;
  HANDLE processId = nullptr;
  LONG imageNameOffset = -1;     // byte offset of "System" in the process object
  LONG startAddressSlot = -1;    // pointer-sized slot of the start address in a thread object
};

struct ProcessorData {
  ULONG maximumCount = 1;
  ULONG activeCount = 0;  // 0 until asked
  ULONG nodeCount = 1;
  ULONG groupCount = 1;
  // Present only when the per-node routines exist (tag "nrvm").
  USHORT* nodeOfProcessor = nullptr;
  USHORT* indexInNode = nullptr;
  USHORT* processorsPerNode = nullptr;
};

// The module resolver's caches: the kernel image, found once, the last other
// module found (under its fast mutex), and ZwQueryDirectoryObject, located
// once.
struct ResolverCaches {
  const void* kernelBase = nullptr;
  ULONG kernelSize = 0;
  PVOID directoryQuery = nullptr;
  bool directoryQueryLocated = false;
  FAST_MUTEX lastModuleMutex{};
  bool mutexReady = false;
  WCHAR lastModuleName[101] = {};
  const void* lastModuleBase = nullptr;
  ULONG lastModuleSize = 0;
};

inline constexpr int kSystemCallCount = 9;
struct SystemCallNumbers {
  ULONG value[kSystemCallCount] = {};
  bool tried = false;
  bool read = false;  // the last one was found
};

struct LibraryGlobals {
  POOL_TYPE nonPagedType = NonPagedPool;
  ULONG lookasideFlags = 0;
  ULONG mappingFlags = 0;
  LONG osVersion = 0;  // 0 until computed
  ULONG buildNumber = 0;
  bool routineTableBuilt = false;
  KernelRoutineTable routines{};
  ProcessorData processors{};
  void (*exitSlots[kExitSlots])() = {};
  ExitNode* exitList = nullptr;
  KSPIN_LOCK exitLock = 0;
  bool early = true;
  SystemProcessRecord systemProcess{};
  ResolverCaches resolver{};
  SystemCallNumbers systemCalls{};
  // Set when the image's data were loaded; checked by the static initialisers.
  bool dataLoaded = false;
  bool bssLoaded = false;
};

LibraryGlobals& Globals();
// What the image loader does for each image it maps: fresh globals, with
// their load flags set.
void ImageLoaded();

}  // namespace ksupport
