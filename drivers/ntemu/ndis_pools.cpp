// Packet and buffer pools, packet contents, lookaside lists, events and
// sleeps of the emulated NDIS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/ntemu/ndis_state.h"

namespace ntemu {
namespace {

PacketPoolState* FindPacketPool(NDIS_HANDLE handle, const char* call) {
  auto* pool = static_cast<PacketPoolState*>(handle);
  std::lock_guard lock(World().state().mutex);
  if (World().state().packetPools.count(pool) != 0) return pool;
  Report(MisuseKind::BadHandle, std::string(call) + ": not a packet pool");
  return nullptr;
}

BufferPoolState* FindBufferPool(NDIS_HANDLE handle, const char* call) {
  auto* pool = static_cast<BufferPoolState*>(handle);
  std::lock_guard lock(World().state().mutex);
  if (World().state().bufferPools.count(pool) != 0) return pool;
  Report(MisuseKind::BadHandle, std::string(call) + ": not a buffer pool");
  return nullptr;
}

void Recount(NDIS_PACKET* packet) {
  UINT count = 0;
  UINT total = 0;
  for (NDIS_BUFFER* b = packet->Private.Head; b != nullptr; b = b->Next) {
    ++count;
    total += b->ByteCount;
  }
  packet->Private.Count = count;
  packet->Private.PhysicalCount = count;
  packet->Private.TotalLength = total;
  packet->Private.ValidCounts = kTrue;
}

bool PacketInUse(NDIS_PACKET* packet, const char* call) {
  if (packet == nullptr) {
    Report(MisuseKind::BadArgument, std::string(call) + ": null packet");
    return false;
  }
  if (packet->EmulatorState != kDescriptorInUse) {
    Report(MisuseKind::PacketMisuse, std::string(call) + ": the packet is not allocated (freed twice?)");
    return false;
  }
  return true;
}

}  // namespace

std::vector<UCHAR> PacketBytes(NDIS_PACKET* packet) {
  std::vector<UCHAR> bytes;
  for (NDIS_BUFFER* b = packet->Private.Head; b != nullptr; b = b->Next) {
    const auto* at = static_cast<const UCHAR*>(b->VirtualAddress);
    bytes.insert(bytes.end(), at, at + b->ByteCount);
  }
  return bytes;
}

bool BuildPacket(NDIS_HANDLE packetPool, NDIS_HANDLE bufferPool, UCHAR* frame, std::size_t bytes,
                 const std::vector<std::size_t>& splits, NDIS_PACKET** out) {
  NDIS_STATUS status;
  NDIS_PACKET* packet = nullptr;
  NdisAllocatePacket(&status, &packet, packetPool);
  if (status != NDIS_STATUS_SUCCESS) return false;
  std::vector<std::size_t> cuts;
  for (std::size_t s : splits) {
    if (s > 0 && s < bytes) cuts.push_back(s);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  cuts.push_back(bytes);
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    NDIS_BUFFER* buffer = nullptr;
    NdisAllocateBuffer(&status, &buffer, bufferPool, frame + from, static_cast<UINT>(to - from));
    if (status != NDIS_STATUS_SUCCESS) {
      FreePacketAndBuffers(packet);
      return false;
    }
    NdisChainBufferAtBack(packet, buffer);
    from = to;
  }
  *out = packet;
  return true;
}

void FreePacketAndBuffers(NDIS_PACKET* packet) {
  NDIS_BUFFER* buffer = nullptr;
  for (;;) {
    NdisUnchainBufferAtFront(packet, &buffer);
    if (buffer == nullptr) break;
    NdisFreeBuffer(buffer);
  }
  NdisFreePacket(packet);
}

}  // namespace ntemu

using namespace ntemu;

void NdisAllocatePacketPoolEx(NDIS_STATUS* status, NDIS_HANDLE* poolHandle, UINT descriptors,
                              UINT overflowDescriptors, UINT protocolReservedLength) {
  *poolHandle = nullptr;
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocatePacketPoolEx")) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  if (protocolReservedLength > kProtocolReservedBytes) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  auto* pool = new PacketPoolState;
  pool->capacity = descriptors + overflowDescriptors;
  std::lock_guard lock(World().state().mutex);
  World().state().packetPools.insert(pool);
  *poolHandle = pool;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacketPool(NDIS_HANDLE poolHandle) {
  PacketPoolState* pool = FindPacketPool(poolHandle, "NdisFreePacketPool");
  if (pool == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  if (pool->out != 0) {
    Report(MisuseKind::PacketMisuse,
           "NdisFreePacketPool: " + std::to_string(pool->out) + " packet(s) of the pool are still out");
  }
  World().state().packetPools.erase(pool);
  delete pool;
}

UINT NdisPacketPoolUsage(NDIS_HANDLE poolHandle) {
  PacketPoolState* pool = FindPacketPool(poolHandle, "NdisPacketPoolUsage");
  if (pool == nullptr) return 0;
  std::lock_guard lock(World().state().mutex);
  return pool->out;
}

void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE poolHandle) {
  *packet = nullptr;
  *status = NDIS_STATUS_RESOURCES;
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocatePacket")) return;
  PacketPoolState* pool = FindPacketPool(poolHandle, "NdisAllocatePacket");
  if (pool == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  if (pool->out >= pool->capacity) return;
  NDIS_PACKET* p;
  if (!pool->free.empty()) {
    p = pool->free.back();
    pool->free.pop_back();
  } else {
    pool->packets.push_back(std::make_unique<NDIS_PACKET>());
    p = pool->packets.back().get();
  }
  std::memset(p, 0, sizeof *p);
  p->Private.Pool = pool;
  p->Private.ValidCounts = kTrue;
  p->EmulatorState = kDescriptorInUse;
  ++pool->out;
  *packet = p;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacket(NDIS_PACKET* packet) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreePacket")) return;
  if (!PacketInUse(packet, "NdisFreePacket")) return;
  PacketPoolState* pool = FindPacketPool(packet->Private.Pool, "NdisFreePacket");
  if (pool == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  packet->EmulatorState = kDescriptorFree;
  --pool->out;
  pool->free.push_back(packet);
}

void NdisReinitializePacket(NDIS_PACKET* packet) {
  if (!PacketInUse(packet, "NdisReinitializePacket")) return;
  packet->Private.Head = nullptr;
  packet->Private.Tail = nullptr;
  packet->Private.ValidCounts = kFalse;
}

void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* poolHandle, UINT descriptors) {
  auto* pool = new BufferPoolState;
  pool->capacity = descriptors;
  std::lock_guard lock(World().state().mutex);
  World().state().bufferPools.insert(pool);
  *poolHandle = pool;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBufferPool(NDIS_HANDLE poolHandle) {
  BufferPoolState* pool = FindBufferPool(poolHandle, "NdisFreeBufferPool");
  if (pool == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  if (pool->out != 0) {
    Report(MisuseKind::PacketMisuse,
           "NdisFreeBufferPool: " + std::to_string(pool->out) + " buffer(s) of the pool are still out");
  }
  World().state().bufferPools.erase(pool);
  delete pool;
}

void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE poolHandle, PVOID virtualAddress,
                        UINT length) {
  *buffer = nullptr;
  *status = NDIS_STATUS_FAILURE;
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateBuffer")) return;
  BufferPoolState* pool = FindBufferPool(poolHandle, "NdisAllocateBuffer");
  if (pool == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  if (pool->out >= pool->capacity) return;
  NDIS_BUFFER* b;
  if (!pool->free.empty()) {
    b = pool->free.back();
    pool->free.pop_back();
  } else {
    pool->buffers.push_back(std::make_unique<NDIS_BUFFER>());
    b = pool->buffers.back().get();
  }
  b->Next = nullptr;
  b->VirtualAddress = virtualAddress;
  b->ByteCount = length;
  b->Pool = pool;
  b->EmulatorState = kDescriptorInUse;
  ++pool->out;
  *buffer = b;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBuffer(NDIS_BUFFER* buffer) {
  if (buffer == nullptr || buffer->EmulatorState != kDescriptorInUse) {
    Report(MisuseKind::PacketMisuse, "NdisFreeBuffer: the buffer is not allocated (freed twice?)");
    return;
  }
  BufferPoolState* pool = FindBufferPool(buffer->Pool, "NdisFreeBuffer");
  if (pool == nullptr) return;
  std::lock_guard lock(World().state().mutex);
  buffer->EmulatorState = kDescriptorFree;
  --pool->out;
  pool->free.push_back(buffer);
}

void NdisAdjustBufferLength(NDIS_BUFFER* buffer, UINT length) { buffer->ByteCount = length; }

void NdisChainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
  if (!PacketInUse(packet, "NdisChainBufferAtFront")) return;
  buffer->Next = packet->Private.Head;
  packet->Private.Head = buffer;
  if (packet->Private.Tail == nullptr) packet->Private.Tail = buffer;
  packet->Private.ValidCounts = kFalse;
}

void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
  if (!PacketInUse(packet, "NdisChainBufferAtBack")) return;
  buffer->Next = nullptr;
  if (packet->Private.Tail != nullptr) {
    packet->Private.Tail->Next = buffer;
  } else {
    packet->Private.Head = buffer;
  }
  packet->Private.Tail = buffer;
  packet->Private.ValidCounts = kFalse;
}

void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer) {
  *buffer = packet->Private.Head;
  if (*buffer == nullptr) return;
  packet->Private.Head = (*buffer)->Next;
  if (packet->Private.Head == nullptr) packet->Private.Tail = nullptr;
  (*buffer)->Next = nullptr;
  packet->Private.ValidCounts = kFalse;
}

void NdisQueryPacket(NDIS_PACKET* packet, UINT* physicalBufferCount, UINT* bufferCount, NDIS_BUFFER** firstBuffer,
                     UINT* totalPacketLength) {
  if (!packet->Private.ValidCounts) Recount(packet);
  if (physicalBufferCount != nullptr) *physicalBufferCount = packet->Private.PhysicalCount;
  if (bufferCount != nullptr) *bufferCount = packet->Private.Count;
  if (firstBuffer != nullptr) *firstBuffer = packet->Private.Head;
  if (totalPacketLength != nullptr) *totalPacketLength = packet->Private.TotalLength;
}

void NdisQueryBufferSafe(NDIS_BUFFER* buffer, PVOID* virtualAddress, UINT* length, ULONG) {
  if (buffer == nullptr) {
    *virtualAddress = nullptr;
    if (length != nullptr) *length = 0;
    return;
  }
  *virtualAddress = buffer->VirtualAddress;
  if (length != nullptr) *length = buffer->ByteCount;
}

void NdisGetNextBuffer(NDIS_BUFFER* buffer, NDIS_BUFFER** next) { *next = buffer != nullptr ? buffer->Next : nullptr; }

void NdisIMCopySendPerPacketInfo(NDIS_PACKET* destination, NDIS_PACKET* source) {
  std::memcpy(destination->PerPacketInfo, source->PerPacketInfo, sizeof destination->PerPacketInfo);
}

void NdisIMCopySendCompletePerPacketInfo(NDIS_PACKET* destination, NDIS_PACKET* source) {
  destination->PerPacketInfo[TcpIpChecksumPacketInfo] = source->PerPacketInfo[TcpIpChecksumPacketInfo];
  destination->PerPacketInfo[TcpLargeSendPacketInfo] = source->PerPacketInfo[TcpLargeSendPacketInfo];
}

NDIS_PACKET_STACK* NdisIMGetCurrentPacketStack(NDIS_PACKET* packet, BOOLEAN* stacksRemaining) {
  *stacksRemaining = World().config().packetStacks ? kTrue : kFalse;
  return &packet->Stack[0];
}

NDIS_HANDLE NdisGetPoolFromPacket(NDIS_PACKET* packet) { return packet->Private.Pool; }

// ---- Lookaside lists: a free list under its own lock, pool blocks beyond it ----

void NdisInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID, PVOID, ULONG, SIZE_T size, ULONG tag,
                                       USHORT depth) {
  list->Size = size < sizeof(PVOID) ? sizeof(PVOID) : size;
  list->Tag = tag;
  list->Depth = depth == 0 ? 256 : depth;
  list->FreeList = nullptr;
  list->FreeCount = 0;
  KeInitializeSpinLock(&list->Lock);
}

void NdisDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  while (list->FreeList != nullptr) {
    PVOID entry = list->FreeList;
    list->FreeList = *static_cast<PVOID*>(entry);
    ExFreePoolWithTag(entry, list->Tag);
  }
  list->FreeCount = 0;
}

PVOID NdisAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  KIRQL old;
  KeAcquireSpinLock(&list->Lock, &old);
  PVOID entry = list->FreeList;
  if (entry != nullptr) {
    list->FreeList = *static_cast<PVOID*>(entry);
    --list->FreeCount;
  }
  KeReleaseSpinLock(&list->Lock, old);
  if (entry == nullptr) entry = ExAllocatePoolWithTag(NonPagedPool, list->Size, list->Tag);
  return entry;
}

void NdisFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID entry) {
  KIRQL old;
  KeAcquireSpinLock(&list->Lock, &old);
  if (list->FreeCount < list->Depth) {
    *static_cast<PVOID*>(entry) = list->FreeList;
    list->FreeList = entry;
    ++list->FreeCount;
    entry = nullptr;
  }
  KeReleaseSpinLock(&list->Lock, old);
  if (entry != nullptr) ExFreePoolWithTag(entry, list->Tag);
}

// ---- Waiting ----

void NdisMSleep(ULONG microseconds) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMSleep")) return;
  Kernel().state().virtualTime.fetch_add(static_cast<std::int64_t>(microseconds) * 10);
  std::this_thread::sleep_for(std::chrono::microseconds(std::min<ULONG>(microseconds, 200)));
}

void NdisInitializeEvent(NDIS_EVENT* event) { std::atomic_ref<LONG>(event->Signalled).store(0); }

void NdisSetEvent(NDIS_EVENT* event) {
  std::atomic_ref<LONG> signalled(event->Signalled);
  signalled.store(1);
  signalled.notify_all();
}

void NdisResetEvent(NDIS_EVENT* event) { std::atomic_ref<LONG>(event->Signalled).store(0); }

BOOLEAN NdisWaitEvent(NDIS_EVENT* event, UINT milliseconds) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NdisWaitEvent")) return kFalse;
  std::atomic_ref<LONG> signalled(event->Signalled);
  if (milliseconds == 0) {
    while (signalled.load() == 0) signalled.wait(0);
    return kTrue;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (signalled.load() == 0) {
    if (std::chrono::steady_clock::now() >= until) return kFalse;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return kTrue;
}
