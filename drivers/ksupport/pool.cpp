#include "drivers/ksupport/pool.h"

#include "drivers/ksupport/library_globals.h"

namespace ksupport {

POOL_TYPE NonPagedType() { return Globals().nonPagedType; }

void UseNonExecutablePool() {
  Globals().nonPagedType = NonPagedPoolNx;
  Globals().lookasideFlags = 512;
  Globals().mappingFlags = 0x40000000;
}

ULONG LookasideFlags() { return Globals().lookasideFlags; }
ULONG MappingFlags() { return Globals().mappingFlags; }

void* DefaultAllocate(SIZE_T bytes) { return ExAllocatePoolWithTag(NonPagedType(), bytes, kTagDefault); }

void DefaultFree(void* block) {
  if (block != nullptr) ExFreePoolWithTag(block, kTagDefault);
}

void* AllocateWithKind(SIZE_T bytes, bool paged) {
  return ExAllocatePoolWithTag(paged ? PagedPool : NonPagedType(), bytes, kTagExitNode);
}

}  // namespace ksupport
