// What netwedge's clients (other kernel drivers of the platform) see of it:
// the attach request, the service interface they are handed, the packet
// object with its operation table and data cursor, their own callback table,
// and the inject request. These layouts are a binary contract between
// drivers: offsets and slot orders are fixed.
#pragma once

#include <cstddef>

#include "drivers/ksupport/platform_descriptor.h"

namespace netwedge {

using ksupport::Slot;
using ksupport::SlotOf;

// Internal device control that hands netwedge a platform descriptor.
inline constexpr ULONG kAttachControlCode = 0x422008;
inline constexpr ULONG kInterfaceVersion = 156000;
inline constexpr int kClientLimit = 64;  // attaching is refused once this many would be attached
inline constexpr GUID kInterfaceGuid = {0xECCEFF78, 0xC04C, 0x404D, {0x89, 0xB9, 0x90, 0x54, 0xDA, 0x2E, 0xC8, 0xAF}};

inline constexpr NTSTATUS kPending = 0x103;  // a handler holds the packet

struct NetwedgePacket;
struct InjectRequest;

// The registry a client is connected to: its first word points to
// {QueryInterface, ReleaseInterface}.
using QueryInterfaceFn = BOOLEAN(void* registry, const GUID* guid, void** serviceInterface, void* callbackTable);
using ReleaseInterfaceFn = void(void* registry, const GUID* guid, void* ignored, void* callbackTable);
inline constexpr int kRegistryQueryInterface = 0;
inline constexpr int kRegistryReleaseInterface = 1;

// A client's connection object (owned by the client).
using ConnectionReleaseFn = void(void* connection);
using ConnectionConnectFn = BOOLEAN(void* connection, const GUID* guid, ULONG zero);
using ConnectionDisconnectFn = void(void* connection, const GUID* guid);
inline constexpr int kConnectionRelease = 0;
inline constexpr int kConnectionConnect = 1;
inline constexpr int kConnectionDisconnect = 2;

using ResumePacketFn = void(NetwedgePacket* packet);
using CreateInjectRequestFn = InjectRequest*();
using InjectPacketFn = NTSTATUS(InjectRequest* request);

struct ServiceInterface {
  GUID guid;
  ULONG64 size;  // 136
  UCHAR unused[64];
  ResumePacketFn* resume;
  ResumePacketFn* resumeAgain;
  CreateInjectRequestFn* createInjectRequest;
  InjectPacketFn* injectPacket;
  UCHAR unused2[16];
};
static_assert(sizeof(ServiceInterface) == 136);
static_assert(offsetof(ServiceInterface, resume) == 88);
static_assert(offsetof(ServiceInterface, injectPacket) == 112);

// A client's callback table (owned by the client).
using OutboundHandlerFn = NTSTATUS(void* userContext, NetwedgePacket* packet);
using InboundHandlerFn = NTSTATUS(void* userContext, NetwedgePacket* packet, ULONG index);
using FlushHandlerFn = void(void* userContext, ULONG zero, void* table);
struct ClientCallbackTable {
  UCHAR unused[24];
  void* userContext;
  UCHAR unused2[64];
  OutboundHandlerFn* outbound;
  InboundHandlerFn* inbound;
  void* unused3[2];
  FlushHandlerFn* flush;
};
static_assert(offsetof(ClientCallbackTable, userContext) == 24);
static_assert(offsetof(ClientCallbackTable, outbound) == 96);
static_assert(offsetof(ClientCallbackTable, inbound) == 104);
static_assert(offsetof(ClientCallbackTable, flush) == 128);

// A length byte and up to 8 address bytes.
struct AddressRecord {
  UCHAR length;
  UCHAR bytes[8];
};

// Packet operations (slot order of the packet's table).
enum PacketSlot {
  kPacketMedium = 0,
  kPacketAdapterAddress,
  kPacketSourceAddress,
  kPacketDestinationAddress,
  kPacketFrameType,
  kPacketIsIp,
  kPacketIsInjected,
  kPacketInformation,
  kPacketCursor,
  kPacketMakeFlat,
  kPacketDrop,
  kPacketReserved1,
  kPacketReserved2,
  kPacketReserved3,
  kPacketSlotCount,
};
using PacketMediumFn = ULONG(NetwedgePacket* packet);
using PacketAddressFn = const AddressRecord*(NetwedgePacket* packet);
using PacketTypeFn = USHORT(NetwedgePacket* packet);
using PacketTestFn = BOOLEAN(NetwedgePacket* packet);
using PacketInformationFn = const UCHAR*(NetwedgePacket* packet);
struct PacketDataCursor;
using PacketCursorFn = PacketDataCursor*(NetwedgePacket* packet);
using PacketDropFn = void(NetwedgePacket* packet);

// Data cursor (slot order of the cursor's table).
enum CursorSlot { kCursorReset = 0, kCursorCurrent, kCursorAdvance, kCursorPayloadLength, kCursorChunkCount };
using CursorResetFn = void(PacketDataCursor* cursor);
using CursorCurrentFn = const UCHAR*(PacketDataCursor* cursor, ULONG* length);
using CursorAdvanceFn = void(PacketDataCursor* cursor);
using CursorCountFn = ULONG64(PacketDataCursor* cursor);

// Inject request (slot order of its table).
enum InjectSlot {
  kInjectRelease = 0,
  kInjectSetAdapterAddress,
  kInjectSetSourceAddress,
  kInjectSetDestinationAddress,
  kInjectSetFrameType,
  kInjectSetPayload,
  kInjectSetDirection,
  kInjectSetPacketInformation,
};
using InjectReleaseFn = void(InjectRequest* request);
using InjectSetAddressFn = BOOLEAN(InjectRequest* request, const UCHAR* data, ULONG length);
using InjectSetTypeFn = ULONG(InjectRequest* request, USHORT type);
using InjectSetPayloadFn = BOOLEAN(InjectRequest* request, const UCHAR* data, ULONG64 length);
using InjectSetDirectionFn = USHORT(InjectRequest* request, BOOLEAN out);
using InjectSetInformationFn = void(InjectRequest* request, const UCHAR* information);

inline constexpr USHORT kInjectOut = 1;  // through the adapter
inline constexpr USHORT kInjectIn = 2;   // towards the protocols

}  // namespace netwedge
