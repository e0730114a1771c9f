// The binding's two packet pools: packet objects from a lookaside list, each
// with netwedge's own NDIS descriptor unless it carries the source packet.
#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {

NDIS_STATUS CreatePool(PacketPool* pool, ULONG poolSize, ULONG maxFrame, bool inbound) {
  std::memset(static_cast<void*>(pool), 0, sizeof *pool);
  pool->maxFrame = maxFrame;
  pool->inbound = inbound;
  pool->cap = poolSize > 4096 ? static_cast<LONG>(poolSize) : 4096;
  NdisInitializeNPagedLookasideList(&pool->objects, nullptr, nullptr, 0, sizeof(NetwedgePacket), ksupport::kTagDefault, 0);
  NDIS_STATUS status;
  NdisAllocatePacketPoolEx(&status, &pool->packets, 128, 8192, 32);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisDeleteNPagedLookasideList(&pool->objects);
    return status;
  }
  NdisAllocateBufferPool(&status, &pool->buffers, 0x4000);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreePacketPool(pool->packets);
    NdisDeleteNPagedLookasideList(&pool->objects);
    return status;
  }
  pool->created = true;
  return NDIS_STATUS_SUCCESS;
}

void DestroyPool(PacketPool* pool) {
  if (!pool->created) return;
  while (InterlockedRead(&pool->out) != 0) NdisMSleep(2000);
  NdisFreeBufferPool(pool->buffers);
  NdisFreePacketPool(pool->packets);
  NdisDeleteNPagedLookasideList(&pool->objects);
  pool->created = false;
}

NetwedgePacket* TakePacket(PacketPool* pool, NetwedgeBinding* binding, bool withDescriptor) {
  if (!pool->created) return nullptr;
  if (InterlockedIncrement(&pool->out) > pool->cap) {
    InterlockedDecrement(&pool->out);
    return nullptr;
  }
  auto* p = static_cast<NetwedgePacket*>(NdisAllocateFromNPagedLookasideList(&pool->objects));
  if (p == nullptr) {
    InterlockedDecrement(&pool->out);
    return nullptr;
  }
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  p->operations = kPacketOperations;
  p->binding = binding;
  p->pool = pool;
  p->cursor.packet = p;
  p->snapshot.entries = p->snapshot.inlineEntries;
  p->snapshot.capacity = kInlineSnapshot;
  KeInitializeDpc(&p->dpc, PacketDpc, p);
  if (binding->medium == 3) {
    p->medium = 2;
  } else {
    const ULONG physical = binding->physicalMedium;
    p->medium = (physical == 1 || physical == 8 || physical == 9 || physical == 10) ? 1 : 0;
  }
  if (withDescriptor) {
    NDIS_STATUS status;
    NdisAllocatePacket(&status, &p->ownPacket, pool->packets);
    if (status != NDIS_STATUS_SUCCESS) {
      NdisFreeToNPagedLookasideList(&pool->objects, p);
      InterlockedDecrement(&pool->out);
      return nullptr;
    }
    p->ndisPacket = p->ownPacket;
    // The object is found again from its descriptor: sends through the
    // protocol-reserved area, indications through the miniport-reserved one.
    UCHAR* area = pool->inbound ? p->ownPacket->MiniportReserved : p->ownPacket->ProtocolReserved;
    std::memcpy(area, &p, sizeof p);
  } else {
    p->flags |= kPacketCarriesSource;
  }
  return p;
}

void ReturnPacket(NetwedgePacket* p) {
  PacketPool* pool = p->pool;
  ReleaseSnapshot(&p->snapshot);
  FreeSnapshotArray(&p->snapshot);
  if (p->ownPacket != nullptr) {
    NdisReinitializePacket(p->ownPacket);
    NdisFreePacket(p->ownPacket);
  }
  if (p->wholeBuffer != nullptr) NdisFreeBuffer(p->wholeBuffer);
  if (p->payloadBuffer != nullptr) NdisFreeBuffer(p->payloadBuffer);
  if (p->privateBuffer != nullptr) ExFreePoolWithTag(p->privateBuffer, ksupport::kTagPackets);
  NdisFreeToNPagedLookasideList(&pool->objects, p);
  InterlockedDecrement(&pool->out);
}

}  // namespace netwedge
