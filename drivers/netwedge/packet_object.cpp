// The packet object as clients see it: its operation table, the data
// cursor over the payload, the link-header parse and the flat copy.
#include <algorithm>
#include <cstring>

#include "drivers/ksupport/pool.h"
#include "drivers/netwedge/netwedge_records.h"

namespace netwedge {
namespace {

constexpr UCHAR kIslPrefixA[5] = {0x01, 0x00, 0x0C, 0x00, 0x00};
constexpr UCHAR kIslPrefixB[5] = {0x03, 0x00, 0x0C, 0x00, 0x00};

USHORT Read16(const UCHAR* at) { return static_cast<USHORT>((at[0] << 8) | at[1]); }

ULONG Medium(NetwedgePacket* p) { return p->medium; }
const AddressRecord* AdapterAddress(NetwedgePacket* p) { return &p->binding->adapterAddress; }
const AddressRecord* SourceAddress(NetwedgePacket* p) { return &p->sourceAddress; }
const AddressRecord* DestinationAddress(NetwedgePacket* p) { return &p->destinationAddress; }
USHORT FrameType(NetwedgePacket* p) { return p->frameType; }
BOOLEAN IsIp(NetwedgePacket* p) { return p->frameType == 0x0800 || p->frameType == 0x86DD; }
BOOLEAN IsInjected(NetwedgePacket* p) { return (p->flags & kPacketInjected) != 0; }
const UCHAR* Information(NetwedgePacket* p) { return p->information; }
PacketDataCursor* Cursor(NetwedgePacket* p) { return &p->cursor; }
void Drop(NetwedgePacket* p) { p->flags |= kPacketDropped; }
ULONG ReservedOne(NetwedgePacket*) { return 1; }
BOOLEAN ReservedFalse(NetwedgePacket*) { return kFalse; }
ULONG ReservedZero(NetwedgePacket*) { return 0; }

BOOLEAN MakeFlat(NetwedgePacket* p) {
  if (!(p->flags & kPacketContiguous)) {
    if (!EnsurePrivateBuffer(p, p->frameLength)) return kFalse;
    ULONG copied = 0;
    bool fits = true;
    NDIS_BUFFER* buffer = p->source != nullptr ? p->source->Private.Head : nullptr;
    for (; buffer != nullptr && fits; buffer = buffer->Next) {
      PVOID at;
      UINT length;
      NdisQueryBufferSafe(buffer, &at, &length, 0);
      if (at == nullptr) return kFalse;
      if (copied + length > p->frameLength || copied + length > p->capacity) {
        fits = false;
        break;
      }
      std::memcpy(p->privateBuffer + copied, at, length);
      copied += length;
    }
    if (!fits) {
      ResetCursor(&p->cursor);
      return kFalse;
    }
    p->frameStart = p->privateBuffer;
    // The payload keeps the start the link header gave it (18 for a tagged
    // frame), so that the cursor and the payload agree.
    p->payload = p->privateBuffer + p->cursor.startOffset;
    p->payloadInFirst = p->frameLength > p->cursor.startOffset ? p->frameLength - p->cursor.startOffset : 0;
    p->flags |= kPacketContiguous;
  }
  ResetCursor(&p->cursor);
  return (p->flags & kPacketContiguous) ? kTrue : kFalse;
}

// ---- Cursor ----

bool Contiguous(const PacketDataCursor* c) {
  const NetwedgePacket* p = c->packet;
  return (p->flags & kPacketContiguous) || p->payloadInFirst + p->headerLength >= p->frameLength;
}

const UCHAR* CursorCurrent(PacketDataCursor* c, ULONG* length) {
  NetwedgePacket* p = c->packet;
  *length = 0;
  if (Contiguous(c)) {
    const ULONG payload = p->frameLength > c->startOffset ? p->frameLength - c->startOffset : 0;
    if (c->contiguousDone || payload == 0 || p->payload == nullptr) return nullptr;
    *length = payload;
    return p->payload;
  }
  ULONG64 frameLeft = p->frameLength > c->position ? p->frameLength - c->position : 0;
  while (c->buffer != nullptr && frameLeft != 0) {
    PVOID at;
    UINT bytes;
    NdisQueryBufferSafe(c->buffer, &at, &bytes, 0);
    if (bytes > frameLeft) bytes = static_cast<UINT>(frameLeft);
    const ULONG64 skip = c->position < c->startOffset ? std::min<ULONG64>(bytes, c->startOffset - c->position) : 0;
    if (at != nullptr && bytes > skip) {
      *length = static_cast<ULONG>(bytes - skip);
      return static_cast<const UCHAR*>(at) + skip;
    }
    c->position += bytes;
    frameLeft -= bytes;
    c->buffer = c->buffer->Next;
  }
  return nullptr;
}

void CursorAdvance(PacketDataCursor* c) {
  if (Contiguous(c)) {
    c->contiguousDone = true;
    return;
  }
  if (c->buffer == nullptr) return;
  PVOID at;
  UINT bytes;
  NdisQueryBufferSafe(c->buffer, &at, &bytes, 0);
  c->position += bytes;
  c->buffer = c->buffer->Next;
}

ULONG64 CursorPayloadLength(PacketDataCursor* c) {
  const NetwedgePacket* p = c->packet;
  return p->frameLength > p->headerLength ? p->frameLength - p->headerLength : 0;
}

ULONG64 CursorChunkCount(PacketDataCursor* c) {
  if (c->chunks == 0) {
    PacketDataCursor copy = *c;
    ResetCursor(&copy);
    ULONG64 chunks = 0;
    ULONG length;
    while (CursorCurrent(&copy, &length) != nullptr) {
      ++chunks;
      CursorAdvance(&copy);
    }
    c->chunks = chunks == 0 ? 0 : chunks;
    return chunks;
  }
  return c->chunks;
}

const Slot kCursorOperations[] = {
    reinterpret_cast<Slot>(&ResetCursor),         reinterpret_cast<Slot>(&CursorCurrent),
    reinterpret_cast<Slot>(&CursorAdvance),       reinterpret_cast<Slot>(&CursorPayloadLength),
    reinterpret_cast<Slot>(&CursorChunkCount),
};

}  // namespace

const Slot kPacketOperations[kPacketSlotCount] = {
    reinterpret_cast<Slot>(&Medium),          reinterpret_cast<Slot>(&AdapterAddress),
    reinterpret_cast<Slot>(&SourceAddress),   reinterpret_cast<Slot>(&DestinationAddress),
    reinterpret_cast<Slot>(&FrameType),       reinterpret_cast<Slot>(&IsIp),
    reinterpret_cast<Slot>(&IsInjected),      reinterpret_cast<Slot>(&Information),
    reinterpret_cast<Slot>(&Cursor),          reinterpret_cast<Slot>(&MakeFlat),
    reinterpret_cast<Slot>(&Drop),            reinterpret_cast<Slot>(&ReservedOne),
    reinterpret_cast<Slot>(&ReservedFalse),   reinterpret_cast<Slot>(&ReservedZero),
};

void ResetCursor(PacketDataCursor* cursor) {
  cursor->operations = kCursorOperations;
  cursor->position = 0;
  cursor->contiguousDone = false;
  NetwedgePacket* p = cursor->packet;
  cursor->buffer = p->source != nullptr ? p->source->Private.Head : nullptr;
}

bool ParseLinkHeader(NetwedgePacket* p, const UCHAR* frame, ULONG firstBytes) {
  if (firstBytes < 14) return false;
  const UCHAR* view = frame;
  USHORT type = Read16(frame + 12);
  USHORT header = 14;
  if (type == 0x8100) {
    // The inner type must lie inside the frame and inside the mapped first buffer.
    if (p->frameLength <= 17 || firstBytes < 18) return false;
    header = 18;
    type = Read16(frame + 16);
  } else if (type <= 0x0604 &&
             (std::memcmp(frame, kIslPrefixA, 5) == 0 || std::memcmp(frame, kIslPrefixB, 5) == 0)) {
    if (p->frameLength <= 39 || firstBytes < 40) return false;
    view = frame + 26;
    type = Read16(frame + 38);
    header = 40;
  }
  p->frameStart = frame;
  p->frameType = type;
  p->headerLength = header;
  p->destinationAddress.length = 6;
  std::memcpy(p->destinationAddress.bytes, view, 6);
  p->sourceAddress.length = 6;
  std::memcpy(p->sourceAddress.bytes, view + 6, 6);
  p->payload = firstBytes > header ? frame + header : nullptr;
  p->payloadInFirst = firstBytes > header ? firstBytes - header : 0;
  p->cursor.packet = p;
  p->cursor.startOffset = header;
  p->cursor.chunks = 0;
  ResetCursor(&p->cursor);
  return true;
}

bool EnsurePrivateBuffer(NetwedgePacket* p, ULONG bytes) {
  if (p->privateBuffer != nullptr && p->capacity >= bytes) return true;
  if (p->privateBuffer != nullptr) ExFreePoolWithTag(p->privateBuffer, ksupport::kTagPackets);
  p->privateBuffer = nullptr;
  ULONG capacity = p->pool->maxFrame > bytes ? p->pool->maxFrame : bytes;
  if (capacity < 15) capacity = 15;
  p->privateBuffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(ksupport::NonPagedType(), capacity, ksupport::kTagPackets));
  if (p->privateBuffer == nullptr) {
    p->capacity = 0;
    return false;
  }
  p->capacity = capacity;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (p->wholeBuffer == nullptr) NdisAllocateBuffer(&status, &p->wholeBuffer, p->pool->buffers, p->privateBuffer, capacity);
  if (status == NDIS_STATUS_SUCCESS && p->payloadBuffer == nullptr) {
    NdisAllocateBuffer(&status, &p->payloadBuffer, p->pool->buffers, p->privateBuffer + 14, capacity - 14);
  }
  if (status != NDIS_STATUS_SUCCESS) return false;
  p->wholeBuffer->VirtualAddress = p->privateBuffer;
  p->wholeBuffer->ByteCount = capacity;
  p->payloadBuffer->VirtualAddress = p->privateBuffer + 14;
  p->payloadBuffer->ByteCount = capacity - 14;
  return true;
}

}  // namespace netwedge
