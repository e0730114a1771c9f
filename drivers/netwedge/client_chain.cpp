// The client chain: the snapshot of registered tables each packet carries,
// the chain with its hold and resume rules, the flush notification, and
// frames injected by clients.
#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {
namespace {

void SizeSnapshot(ClientSnapshot* snapshot, ULONG tables) {
  snapshot->next = 0;
  snapshot->count = 0;
  if (snapshot->entries != nullptr && snapshot->capacity >= tables) return;
  FreeSnapshotArray(snapshot);
  const ULONG wanted = tables < kMaxSnapshot ? tables : kMaxSnapshot;
  auto* array = static_cast<CallbackTableEntry**>(
      ExAllocatePoolWithTag(ksupport::NonPagedType(), wanted * sizeof(CallbackTableEntry*), ksupport::kTagPackets));
  if (array != nullptr) {
    snapshot->entries = array;
    snapshot->capacity = wanted;
  }
}

void TakeSnapshot(ClientRegistry* registry, ClientSnapshot* snapshot) {
  const ULONG tables = static_cast<ULONG>(registry->tables.count());
  if (snapshot->entries == nullptr) {
    snapshot->entries = snapshot->inlineEntries;
    snapshot->capacity = kInlineSnapshot;
  }
  SizeSnapshot(snapshot, tables);
  const ULONG processor = registry->lock.AcquireShared();
  ULONG count = 0;
  for (void* at = registry->tables.head(); at != nullptr && count < snapshot->capacity; at = registry->tables.Next(at)) {
    auto* entry = static_cast<CallbackTableEntry*>(at);
    entry->references.AddOnProcessor(processor);
    snapshot->entries[count++] = entry;
  }
  registry->lock.ReleaseShared();
  snapshot->count = count;
}

ClientRegistry* RegistryOf(NetwedgePacket* packet) {
  return packet->binding != nullptr && packet->binding->registry != nullptr ? packet->binding->registry
                                                                            : State()->registry;
}

// ---- Inject request operations ----

void InjectRelease(InjectRequest* request) { ksupport::DefaultFree(request); }

BOOLEAN SetAddress(AddressRecord* record, const UCHAR* data, ULONG length) {
  if (length == 0 || length > 8 || data == nullptr) return kFalse;
  record->length = static_cast<UCHAR>(length);
  std::memcpy(record->bytes, data, length);
  return kTrue;
}
BOOLEAN InjectSetAdapter(InjectRequest* r, const UCHAR* d, ULONG n) { return SetAddress(&r->adapterAddress, d, n); }
BOOLEAN InjectSetSource(InjectRequest* r, const UCHAR* d, ULONG n) { return SetAddress(&r->sourceAddress, d, n); }
BOOLEAN InjectSetDestination(InjectRequest* r, const UCHAR* d, ULONG n) {
  return SetAddress(&r->destinationAddress, d, n);
}
ULONG InjectSetType(InjectRequest* r, USHORT type) {
  if (type == 0) return 0;
  r->frameType = type;
  return 1;
}
BOOLEAN InjectSetPayload(InjectRequest* r, const UCHAR* data, ULONG64 length) {
  if (data == nullptr || length == 0) return kFalse;
  r->payload = data;
  r->payloadLength = length;
  return kTrue;
}
USHORT InjectSetDirection(InjectRequest* r, BOOLEAN out) {
  r->direction = out ? kInjectOut : kInjectIn;
  return r->direction;
}
void InjectSetInformation(InjectRequest* r, const UCHAR* information) { std::memcpy(r->information, information, 16); }

const Slot kInjectOperations[] = {
    reinterpret_cast<Slot>(&InjectRelease),      reinterpret_cast<Slot>(&InjectSetAdapter),
    reinterpret_cast<Slot>(&InjectSetSource),    reinterpret_cast<Slot>(&InjectSetDestination),
    reinterpret_cast<Slot>(&InjectSetType),      reinterpret_cast<Slot>(&InjectSetPayload),
    reinterpret_cast<Slot>(&InjectSetDirection), reinterpret_cast<Slot>(&InjectSetInformation),
};

}  // namespace

void FreeSnapshotArray(ClientSnapshot* snapshot) {
  if (snapshot->entries != nullptr && snapshot->entries != snapshot->inlineEntries) {
    ExFreePoolWithTag(snapshot->entries, ksupport::kTagPackets);
  }
  snapshot->entries = snapshot->inlineEntries;
  snapshot->capacity = kInlineSnapshot;
}

void ReleaseSnapshot(ClientSnapshot* snapshot) {
  if (snapshot->count == 0) return;
  ClientRegistry* registry = State()->registry;
  const ULONG processor = registry->lock.AcquireShared();
  for (ULONG i = 0; i < snapshot->count; ++i) snapshot->entries[i]->references.SubtractOnProcessor(processor);
  registry->lock.ReleaseShared();
  snapshot->count = 0;
  snapshot->next = 0;
}

NTSTATUS StartChain(NetwedgeBinding* binding, NetwedgePacket* packet) {
  if (!BindingRunning(binding)) return STATUS_UNSUCCESSFUL;
  if (!ReadShared(binding->chainEnabled)) return STATUS_SUCCESS;
  ClientRegistry* registry = binding->registry;
  if (registry == nullptr || registry->tables.count() == 0) return STATUS_SUCCESS;
  TakeSnapshot(registry, &packet->snapshot);
  if (ReadShared(registry->flushPending)) WriteShared<UCHAR>(registry->flushPending, 0);
  NTSTATUS status = RunClientChain(registry, packet);
  if (status != STATUS_SUCCESS && status != kPending) packet->flags |= kPacketDropped;
  return status;
}

NTSTATUS RunClientChain(ClientRegistry*, NetwedgePacket* packet) {
  ClientSnapshot* snapshot = &packet->snapshot;
  NTSTATUS result = STATUS_SUCCESS;
  while (snapshot->next < snapshot->count) {
    const ULONG index = snapshot->next++;
    ClientCallbackTable* table = snapshot->entries[index]->table;
    NTSTATUS status = STATUS_SUCCESS;
    if (packet->flags & kPacketInbound) {
      if (table->inbound != nullptr) status = table->inbound(table->userContext, packet, index);
    } else if (table->outbound != nullptr) {
      status = table->outbound(table->userContext, packet);
    }
    if (status == kPending) return kPending;
    if (status != STATUS_SUCCESS) {
      packet->flags |= kPacketDropped;
      result = STATUS_UNSUCCESSFUL;
      break;
    }
  }
  ReleaseSnapshot(snapshot);
  return result;
}

void FlushNotification(ClientRegistry* registry) {
  ClientSnapshot local;
  std::memset(&local, 0, sizeof local);
  TakeSnapshot(registry, &local);
  WriteShared<UCHAR>(registry->flushPending, 1);
  for (ULONG i = 0; i < local.count; ++i) {
    ClientCallbackTable* table = local.entries[i]->table;
    if (table->flush != nullptr) table->flush(table->userContext, 0, table);
  }
  ReleaseSnapshot(&local);
  FreeSnapshotArray(&local);
}

void ResumePacket(NetwedgePacket* packet) {
  ClientRegistry* registry = RegistryOf(packet);
  if (ReadShared(registry->flushPending)) packet->flags |= kPacketDropped;
  if (ReadShared(registry->shuttingDown) || (packet->flags & kPacketDropped)) {
    ReleaseSnapshot(&packet->snapshot);
  } else if (RunClientChain(registry, packet) == kPending) {
    return;
  }
  CompleteResumedPacket(packet);
}

InjectRequest* CreateInjectRequest() {
  auto* request = static_cast<InjectRequest*>(ksupport::DefaultAllocate(sizeof(InjectRequest)));
  if (request == nullptr) return nullptr;
  std::memset(static_cast<void*>(request), 0, sizeof *request);
  request->operations = kInjectOperations;
  return request;
}

NTSTATUS InjectPacket(InjectRequest* request) {
  if (request == nullptr || request->adapterAddress.length == 0 || request->sourceAddress.length != 6 ||
      request->destinationAddress.length != 6 || request->payload == nullptr || request->payloadLength == 0 ||
      request->frameType == 0 || request->direction == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  NetwedgeState* state = State();
  ksupport::AcquireLock(&state->lock);
  NetwedgeBinding* binding = nullptr;
  for (void* at = state->bindings.head(); at != nullptr; at = state->bindings.Next(at)) {
    auto* candidate = static_cast<NetwedgeBinding*>(at);
    if (candidate->adapterAddress.length == request->adapterAddress.length &&
        std::memcmp(candidate->adapterAddress.bytes, request->adapterAddress.bytes, request->adapterAddress.length) == 0) {
      binding = candidate;
      break;
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  NetwedgePacket* packet = nullptr;
  if (binding == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (!BindingRunning(binding)) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    const bool out = request->direction == kInjectOut;
    packet = TakePacket(out ? &binding->sendPool : &binding->receivePool, binding, true);
    if (packet == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (packet != nullptr && (request->payloadLength > kMaxPayload ||
                            !EnsurePrivateBuffer(packet, static_cast<ULONG>(request->payloadLength) + 14))) {
    ReturnPacket(packet);
    packet = nullptr;
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (packet != nullptr) {
    UCHAR* frame = packet->privateBuffer;
    const ULONG payloadLength = static_cast<ULONG>(request->payloadLength);
    std::memcpy(frame, request->destinationAddress.bytes, 6);
    std::memcpy(frame + 6, request->sourceAddress.bytes, 6);
    frame[12] = static_cast<UCHAR>(request->frameType >> 8);
    frame[13] = static_cast<UCHAR>(request->frameType);
    std::memcpy(frame + 14, request->payload, payloadLength);
    packet->frameLength = payloadLength + 14;
    packet->frameStart = frame;
    packet->payload = frame + 14;
    packet->payloadInFirst = payloadLength;
    packet->headerLength = 14;
    packet->frameType = request->frameType;
    std::memcpy(packet->information, request->information, 16);
    packet->flags |= kPacketInjected | kPacketContiguous;
    if (request->direction == kInjectIn) packet->flags |= kPacketInbound;
    NdisAdjustBufferLength(packet->wholeBuffer, packet->frameLength);
    NdisChainBufferAtFront(packet->ndisPacket, packet->wholeBuffer);
    NDIS_SET_PACKET_HEADER_SIZE(packet->ndisPacket, 14);
    NDIS_SET_PACKET_STATUS(packet->ndisPacket, NDIS_STATUS_SUCCESS);
    packet->cursor.startOffset = 14;
    ResetCursor(&packet->cursor);
    if (!KeInsertQueueDpc(&packet->dpc, nullptr, nullptr)) {
      ReturnPacket(packet);
      status = STATUS_UNSUCCESSFUL;
    }
  }
  ksupport::ReleaseLock(&state->lock);
  return status;
}

}  // namespace netwedge
