// The send and receive roads of a binding: each frame is wrapped in a
// packet object, prepared, run through the client chain (or deferred to the
// packet's DPC when the stack runs low), and then passed on, returned or
// completed.
#include <algorithm>
#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {
namespace {

constexpr ULONG kAssumedStack = 0x6000;

NDIS_PACKET* Descriptor(NetwedgePacket* p) { return p->ndisPacket; }

bool SourceHasStack(NDIS_PACKET* packet) {
  using StackFn = NDIS_PACKET_STACK*(NDIS_PACKET*, BOOLEAN*);
  static auto* routine = reinterpret_cast<StackFn*>(NdisGetRoutineAddress(u"NdisIMGetCurrentPacketStack"));
  if (routine == nullptr) return false;
  BOOLEAN remaining = kFalse;
  return routine(packet, &remaining) != nullptr && remaining;
}

NDIS_HANDLE PoolOf(NDIS_PACKET* packet) {
  using PoolFn = NDIS_HANDLE(NDIS_PACKET*);
  static auto* routine = reinterpret_cast<PoolFn*>(NdisGetRoutineAddress(u"NdisGetPoolFromPacket"));
  return routine != nullptr ? routine(packet) : reinterpret_cast<NDIS_HANDLE>(-1);
}

// The stack left below the caller's frame, when the system can tell it at
// this IRQL; the fixed amount otherwise.
ULONG_PTR RemainingStack() {
  const NetwedgeState* state = State();
  if (state == nullptr || state->stackLimits == nullptr) return kAssumedStack;
  if (!state->stackLimitsAtRaisedIrql && KeGetCurrentIrql() > APC_LEVEL) return kAssumedStack;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  state->stackLimits(&low, &high);
  // The frame itself rather than a local's address: a sanitizer may keep
  // locals off the stack.
  const auto here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
  if (here <= low || here > high) return kAssumedStack;
  return here - low;
}

bool StackLow(const NetwedgeBinding* binding) {
  if (binding->minStackSize == 0) return false;
  return RemainingStack() < binding->minStackSize;
}

NetwedgePacket* TakeWithRetry(PacketPool* pool, NetwedgeBinding* binding, bool withDescriptor) {
  NetwedgePacket* p = TakePacket(pool, binding, withDescriptor);
  if (p == nullptr && binding->registry != nullptr) {
    FlushNotification(binding->registry);
    p = TakePacket(pool, binding, withDescriptor);
  }
  return p;
}

NetwedgePacket* ObjectOf(NDIS_PACKET* packet, bool inbound) {
  NetwedgePacket* p;
  std::memcpy(&p, inbound ? packet->MiniportReserved : packet->ProtocolReserved, sizeof p);
  return p;
}

bool Prepare(NetwedgePacket* p, NDIS_PACKET* source, bool inbound) {
  UINT buffers = 0;
  UINT total = 0;
  NDIS_BUFFER* first = nullptr;
  NdisQueryPacket(source, nullptr, &buffers, &first, &total);
  if (buffers == 0 || total < 14 || total - 14 > kMaxPayload) return false;
  p->frameLength = total;
  p->source = source;
  if (inbound) p->flags |= kPacketInbound;
  if (p->privateBuffer != nullptr && p->capacity < total) {
    ExFreePoolWithTag(p->privateBuffer, ksupport::kTagPackets);
    p->privateBuffer = nullptr;
    p->capacity = 0;
  }
  if (!(p->flags & kPacketCarriesSource)) {
    NDIS_PACKET* own = p->ownPacket;
    own->Oob = source->Oob;
    p->mediaInfoBytes = std::min<UINT>(source->Oob.SizeMediaSpecificInfo, kMediaInfoBytes);
    if (source->Oob.MediaSpecificInformation != nullptr && p->mediaInfoBytes != 0) {
      std::memcpy(p->mediaInfo, source->Oob.MediaSpecificInformation, p->mediaInfoBytes);
      own->Oob.MediaSpecificInformation = p->mediaInfo;
      own->Oob.SizeMediaSpecificInfo = p->mediaInfoBytes;
    } else {
      own->Oob.MediaSpecificInformation = nullptr;
      own->Oob.SizeMediaSpecificInfo = 0;
    }
    NdisSetPacketFlags(own, NdisGetPacketFlags(source));
    if (!inbound) NdisIMCopySendPerPacketInfo(own, source);
    if (inbound && NDIS_GET_PACKET_STATUS(source) == NDIS_STATUS_RESOURCES) {
      // The adapter needs its packet back when the indication returns.
      if (!EnsurePrivateBuffer(p, total)) return false;
      ULONG copied = 0;
      for (NDIS_BUFFER* b = first; b != nullptr && copied < total; b = b->Next) {
        PVOID at;
        UINT length;
        NdisQueryBufferSafe(b, &at, &length, 0);
        if (at == nullptr) return false;
        const ULONG n = std::min<ULONG>(length, total - copied);
        std::memcpy(p->privateBuffer + copied, at, n);
        copied += n;
      }
      if (copied != total) return false;
      NdisAdjustBufferLength(p->wholeBuffer, total);
      NdisChainBufferAtFront(own, p->wholeBuffer);
      p->flags |= kPacketContiguous;
      p->source = nullptr;
    } else {
      own->Private.Head = source->Private.Head;
      own->Private.Tail = source->Private.Tail;
      own->Private.ValidCounts = kFalse;
    }
  }
  const UCHAR* frame;
  ULONG firstBytes;
  if (p->flags & kPacketContiguous) {
    frame = p->privateBuffer;
    firstBytes = total;
  } else {
    PVOID at;
    UINT length;
    NdisQueryBufferSafe(first, &at, &length, 0);
    frame = static_cast<const UCHAR*>(at);
    firstBytes = std::min<ULONG>(length, total);
    if (frame == nullptr) return false;
  }
  return ParseLinkHeader(p, frame, firstBytes);
}

NDIS_STATUS SendDown(NetwedgePacket* p) {
  NDIS_STATUS status;
  NdisSend(&status, p->binding->bindingHandle, Descriptor(p));
  return status;
}

void CompleteSourceSend(NetwedgePacket* p, NDIS_STATUS status) {
  if (p->source != nullptr && !(p->flags & kPacketInjected)) {
    if (!(p->flags & kPacketCarriesSource)) NdisIMCopySendCompletePerPacketInfo(p->source, p->ownPacket);
    NdisMSendComplete(p->binding->miniportHandle, p->source, status);
  }
  ReturnPacket(p);
}

void ReturnInbound(NetwedgePacket* p) {
  if (p->source != nullptr) NdisReturnPackets(&p->source, 1);
  ReturnPacket(p);
}

// Indicates the packet to the protocols above.
void IndicateUp(NetwedgePacket* p) {
  if (p->flags & kPacketCarriesSource) {
    NdisMIndicateReceivePacket(p->binding->miniportHandle, &p->source, 1);
    ReturnPacket(p);  // the source comes back through the return handler by itself
    return;
  }
  NDIS_PACKET* own = p->ownPacket;
  const bool copiedAbove = NDIS_GET_PACKET_STATUS(own) == NDIS_STATUS_RESOURCES;
  NdisMIndicateReceivePacket(p->binding->miniportHandle, &own, 1);
  if (copiedAbove) ReturnInbound(p);
}

void ProcessReceiveQueue(NetwedgeBinding* binding) {
  bool stopped = false;
  for (;;) {
    auto* p = static_cast<NetwedgePacket*>(binding->receiveQueue.LockedPop());
    if (p == nullptr) return;
    if (stopped || !BindingRunning(binding)) {
      stopped = true;
      ReturnInbound(p);
      continue;
    }
    NTSTATUS status = StartChain(binding, p);
    if (status == kPending) continue;
    if (p->flags & kPacketDropped) {
      ReturnInbound(p);
    } else {
      IndicateUp(p);
    }
  }
}

}  // namespace

void CompleteResumedPacket(NetwedgePacket* p) {
  const bool stop = (p->flags & kPacketDropped) || !BindingRunning(p->binding);
  if (p->flags & kPacketInbound) {
    if (stop) {
      ReturnInbound(p);
    } else {
      IndicateUp(p);
    }
    return;
  }
  if (stop) {
    CompleteSourceSend(p, NDIS_STATUS_SUCCESS);
    return;
  }
  NDIS_STATUS status = SendDown(p);
  if (status != NDIS_STATUS_PENDING) {
    CompleteSourceSend(p, status);
  } else if (p->flags & kPacketCarriesSource) {
    ReturnPacket(p);
  }
}

void PacketDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<NetwedgePacket*>(context);
  if (!(p->flags & kPacketDropped) && BindingRunning(p->binding)) {
    if (StartChain(p->binding, p) == kPending) return;
  }
  CompleteResumedPacket(p);
}

NDIS_STATUS MiniportSend(NDIS_HANDLE context, NDIS_PACKET* packet, UINT) {
  auto* binding = static_cast<NetwedgeBinding*>(context);
  if (!BindingRunning(binding)) return NDIS_STATUS_FAILURE;
  const bool carry = SourceHasStack(packet);
  NetwedgePacket* p = TakeWithRetry(&binding->sendPool, binding, !carry);
  if (p == nullptr) return NDIS_STATUS_RESOURCES;
  if (carry) p->ndisPacket = packet;
  if (!BindingRunning(binding)) {
    ReturnPacket(p);
    return NDIS_STATUS_FAILURE;
  }
  if (!Prepare(p, packet, false)) {
    ReturnPacket(p);
    return NDIS_STATUS_RESOURCES;
  }
  if (StackLow(binding)) {
    if (KeInsertQueueDpc(&p->dpc, nullptr, nullptr)) return NDIS_STATUS_PENDING;
    ReturnPacket(p);
    return NDIS_STATUS_SUCCESS;
  }
  NTSTATUS chain = StartChain(binding, p);
  if (chain == kPending) return NDIS_STATUS_PENDING;
  if (p->flags & kPacketDropped) {
    ReturnPacket(p);
    return NDIS_STATUS_SUCCESS;  // a dropped frame is not sent, and the sender is not told
  }
  NDIS_STATUS status = SendDown(p);
  if (p->flags & kPacketCarriesSource) {
    ReturnPacket(p);
  } else if (status != NDIS_STATUS_PENDING) {
    NdisIMCopySendCompletePerPacketInfo(packet, p->ownPacket);
    ReturnPacket(p);
  }
  return status;
}

void ProtocolSendComplete(NDIS_HANDLE context, NDIS_PACKET* packet, NDIS_STATUS status) {
  auto* binding = static_cast<NetwedgeBinding*>(context);
  if (PoolOf(packet) == binding->sendPool.packets) {
    CompleteSourceSend(ObjectOf(packet, false), status);
    return;
  }
  NdisMSendComplete(binding->miniportHandle, packet, status);
}

LONG ProtocolReceivePacket(NDIS_HANDLE context, NDIS_PACKET* packet) {
  auto* binding = static_cast<NetwedgeBinding*>(context);
  if (!BindingRunning(binding)) return 0;
  const bool carry = NDIS_GET_PACKET_STATUS(packet) != NDIS_STATUS_RESOURCES && SourceHasStack(packet);
  NetwedgePacket* p = TakeWithRetry(&binding->receivePool, binding, !carry);
  if (p == nullptr) return 0;
  if (carry) p->ndisPacket = packet;
  if (!Prepare(p, packet, true)) {
    p->source = nullptr;
    ReturnPacket(p);
    return 0;
  }
  const LONG kept = p->source != nullptr ? 1 : 0;
  if (StackLow(binding)) {
    if (KeInsertQueueDpc(&p->dpc, nullptr, nullptr)) return kept;
    p->source = nullptr;
    ReturnPacket(p);
    return 0;
  }
  NTSTATUS chain = StartChain(binding, p);
  if (chain == kPending) return kept;
  if (p->flags & kPacketDropped) {
    ReturnPacket(p);
    return 0;
  }
  IndicateUp(p);
  return kept;
}

NDIS_STATUS ProtocolReceive(NDIS_HANDLE context, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize,
                            PVOID lookAhead, UINT lookAheadSize, UINT packetSize) {
  auto* binding = static_cast<NetwedgeBinding*>(context);
  if (!BindingRunning(binding)) return NDIS_STATUS_NOT_ACCEPTED;
  if (headerSize != 14 || packetSize > kMaxFrame - 14) return NDIS_STATUS_NOT_ACCEPTED;
  NetwedgePacket* p = TakeWithRetry(&binding->receivePool, binding, true);
  if (p == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
  const ULONG frameLength = 14 + packetSize;
  p->frameLength = frameLength;
  p->flags |= kPacketInbound;
  if (!EnsurePrivateBuffer(p, frameLength)) {
    ReturnPacket(p);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  std::memcpy(p->privateBuffer, header, 14);
  if (!ParseLinkHeader(p, p->privateBuffer, 14)) {
    ReturnPacket(p);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  NDIS_SET_PACKET_HEADER_SIZE(p->ownPacket, 14);
  NDIS_SET_PACKET_STATUS(p->ownPacket, NDIS_STATUS_RESOURCES);
  if (lookAheadSize >= packetSize) {
    std::memcpy(p->privateBuffer + 14, lookAhead, packetSize);
    ProtocolTransferDataComplete(binding, p->ownPacket, NDIS_STATUS_SUCCESS, packetSize);
    p->toTransfer = 0;
    ProcessReceiveQueue(binding);
    return NDIS_STATUS_SUCCESS;
  }
  p->toTransfer = packetSize;
  NdisAdjustBufferLength(p->payloadBuffer, packetSize);
  NdisChainBufferAtFront(p->ownPacket, p->payloadBuffer);
  NDIS_STATUS status;
  UINT transferred = 0;
  NdisTransferData(&status, binding->bindingHandle, receiveContext, 0, packetSize, p->ownPacket, &transferred);
  if (status == NDIS_STATUS_SUCCESS) {
    ProtocolTransferDataComplete(binding, p->ownPacket, status, transferred);
    ProcessReceiveQueue(binding);
  } else if (status != NDIS_STATUS_PENDING) {
    ReturnPacket(p);
  }
  return status;
}

void ProtocolTransferDataComplete(NDIS_HANDLE context, NDIS_PACKET* packet, NDIS_STATUS status, UINT transferred) {
  auto* binding = static_cast<NetwedgeBinding*>(context);
  NetwedgePacket* p = ObjectOf(packet, true);
  const ULONG expected = p->toTransfer != 0 ? p->toTransfer : p->frameLength - 14;
  if (status != NDIS_STATUS_SUCCESS || transferred != expected) {
    ReturnPacket(p);
    return;
  }
  NdisReinitializePacket(p->ownPacket);
  NdisAdjustBufferLength(p->wholeBuffer, 14 + transferred);
  NdisChainBufferAtFront(p->ownPacket, p->wholeBuffer);
  p->flags |= kPacketContiguous;
  p->payload = p->privateBuffer + p->headerLength;
  p->payloadInFirst = p->frameLength > p->headerLength ? p->frameLength - p->headerLength : 0;
  ResetCursor(&p->cursor);
  ksupport::AcquireLock(&binding->queueLock);
  binding->receiveQueue.Append(p);
  ksupport::ReleaseLock(&binding->queueLock);
}

void ProtocolReceiveComplete(NDIS_HANDLE context) { ProcessReceiveQueue(static_cast<NetwedgeBinding*>(context)); }

void MiniportReturnPacket(NDIS_HANDLE context, NDIS_PACKET* packet) {
  auto* binding = static_cast<NetwedgeBinding*>(context);
  if (PoolOf(packet) == binding->receivePool.packets) {
    ReturnInbound(ObjectOf(packet, true));
    return;
  }
  NdisReturnPackets(&packet, 1);
}

NDIS_STATUS MiniportTransferData(NDIS_PACKET*, UINT*, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_FAILURE;
}

}  // namespace netwedge
