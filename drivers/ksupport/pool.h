// The library's pool allocation and its tags. Every allocation of both
// drivers carries one of these tags.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

inline constexpr ULONG kTagDefault = PoolTag("NRV0");         // strings, records, lookaside lists
inline constexpr ULONG kTagExitNode = PoolTag("NRV1");        // exit-routine nodes, allocate-with-kind
inline constexpr ULONG kTagProcessorTables = PoolTag("nrvm");  // per-node processor tables
inline constexpr ULONG kTagLockSlots = PoolTag("nrvN");       // per-processor lock node arrays
inline constexpr ULONG kTagCounters = PoolTag("nrvO");        // per-processor counter arrays
inline constexpr ULONG kTagModules = PoolTag("nrvH");         // module tables, directory buffers
inline constexpr ULONG kTagPackets = PoolTag("nrv6");         // packet buffers, client snapshots
inline constexpr ULONG kTagLinkNames = PoolTag("NRVK");       // symbolic-link name buffers
inline constexpr ULONG kTagRegistryQuery = PoolTag("nrvP");   // registry query buffers

// The non-paged pool type the library allocates from (NonPagedPool unless a
// driver switches to the non-executable kind).
POOL_TYPE NonPagedType();
// Switches to non-executable non-paged pool, with the matching lookaside and
// mapping flags (done by a driver at its entry on Windows 8 and later).
void UseNonExecutablePool();
ULONG LookasideFlags();
ULONG MappingFlags();

// Non-paged, tag "NRV0", not zeroed; null on failure.
void* DefaultAllocate(SIZE_T bytes);
// Tag "NRV0"; null is allowed.
void DefaultFree(void* block);
// Paged pool when `paged` is set, else the non-paged type; tag "NRV1".
void* AllocateWithKind(SIZE_T bytes, bool paged);

}  // namespace ksupport
