// The types, constants and status numbers of the NDIS 5 intermediate-driver
// interface as the packet driver is written against it, for the emulated
// NDIS that runs it in user mode. The layouts are our own: only the fields
// the driver reads or writes exist, with the meaning NDIS gives them.
#pragma once

#include "drivers/ntemu/nt_types.h"

using NDIS_STATUS = std::int32_t;
using NDIS_HANDLE = void*;
using NDIS_OID = ULONG;
using UINT = std::uint32_t;

// ---- Status numbers ----
inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
inline constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_RECOGNIZED = 0x00010001;
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_COPIED = 0x00010002;
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
inline constexpr NDIS_STATUS NDIS_STATUS_MEDIA_CONNECT = 0x4001000B;
inline constexpr NDIS_STATUS NDIS_STATUS_MEDIA_DISCONNECT = 0x4001000C;
inline constexpr NDIS_STATUS NDIS_STATUS_FAILURE = kStatus(0xC0000001u);
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = kStatus(0xC000009Au);
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = kStatus(0xC00000BBu);
inline constexpr NDIS_STATUS NDIS_STATUS_CLOSING = kStatus(0xC0010002u);
inline constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = kStatus(0xC0010006u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = kStatus(0xC0010014u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = kStatus(0xC0010015u);
inline constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = kStatus(0xC0010016u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = kStatus(0xC0010017u);
inline constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = kStatus(0xC0010019u);

// ---- Media ----
enum NDIS_MEDIUM : LONG {
  NdisMedium802_3 = 0,
  NdisMedium802_5 = 1,
  NdisMediumFddi = 2,
  NdisMediumWan = 3,
};
enum NDIS_DEVICE_POWER_STATE : LONG {
  NdisDeviceStateUnspecified = 0,
  NdisDeviceStateD0 = 1,
  NdisDeviceStateD1 = 2,
  NdisDeviceStateD2 = 3,
  NdisDeviceStateD3 = 4,
};
enum NDIS_PARAMETER_TYPE : LONG {
  NdisParameterInteger = 0,
  NdisParameterHexInteger = 1,
  NdisParameterString = 2,
  NdisParameterMultiString = 3,
};
enum NDIS_INTERFACE_TYPE : LONG { NdisInterfaceInternal = 0 };

// ---- OIDs ----
inline constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
inline constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113;
inline constexpr NDIS_OID OID_GEN_VENDOR_ID = 0x0001010C;
inline constexpr NDIS_OID OID_GEN_SUPPORTED_GUIDS = 0x00010117;
inline constexpr NDIS_OID OID_GEN_PHYSICAL_MEDIUM = 0x00010202;
inline constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
inline constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
inline constexpr NDIS_OID OID_WAN_CURRENT_ADDRESS = 0x04010102;
inline constexpr NDIS_OID OID_PNP_CAPABILITIES = 0xFD010100;
inline constexpr NDIS_OID OID_PNP_SET_POWER = 0xFD010101;
inline constexpr NDIS_OID OID_PNP_QUERY_POWER = 0xFD010102;
inline constexpr NDIS_OID OID_TCP_TASK_OFFLOAD = 0xFC010201;

inline constexpr ULONG NDIS_MAC_OPTION_NO_LOOPBACK = 0x8;

// NdisMSetAttributesEx flags.
inline constexpr ULONG NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT = 0x01;
inline constexpr ULONG NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT = 0x02;
inline constexpr ULONG NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER = 0x10;
inline constexpr ULONG NDIS_ATTRIBUTE_DESERIALIZE = 0x20;
inline constexpr ULONG NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND = 0x40;

// ---- Buffers and packets ----
// A buffer descriptor: a run of virtually contiguous bytes, chained into a packet.
struct NDIS_BUFFER {
  NDIS_BUFFER* Next;
  PVOID VirtualAddress;
  ULONG ByteCount;
  NDIS_HANDLE Pool;
  ULONG_PTR EmulatorState;  // owned by the emulated NDIS
};

struct NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;
  UINT TotalLength;
  NDIS_BUFFER* Head;
  NDIS_BUFFER* Tail;
  NDIS_HANDLE Pool;
  UINT Count;
  ULONG Flags;
  BOOLEAN ValidCounts;
  UCHAR NdisPacketFlags;
};

struct NDIS_PACKET_OOB_DATA {
  ULONGLONG TimeToSend;
  ULONGLONG TimeSent;
  UINT HeaderSize;
  UINT SizeMediaSpecificInfo;
  PVOID MediaSpecificInformation;
  NDIS_STATUS Status;
};

enum NDIS_PER_PACKET_INFO : LONG {
  TcpIpChecksumPacketInfo = 0,
  IpSecPacketInfo,
  TcpLargeSendPacketInfo,
  ClassificationHandlePacketInfo,
  NdisReserved,
  ScatterGatherListPacketInfo,
  Ieee8021QInfo,
  OriginalPacketInfo,
  PacketCancelId,
  MaxPerPacketInfo,
};

struct NDIS_PACKET_STACK {
  ULONG_PTR IMReserved[2];
  ULONG_PTR NdisReserved[4];
};
inline constexpr int kPacketStackDepth = 2;
inline constexpr UINT kProtocolReservedBytes = 48;

struct NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  UCHAR WrapperReserved[2 * sizeof(PVOID)];
  UCHAR ProtocolReserved[kProtocolReservedBytes];
  NDIS_PACKET_OOB_DATA Oob;
  PVOID PerPacketInfo[MaxPerPacketInfo];
  NDIS_PACKET_STACK Stack[kPacketStackDepth];
  ULONG_PTR EmulatorState;  // owned by the emulated NDIS
};

inline NDIS_PACKET_OOB_DATA* NDIS_OOB_DATA_FROM_PACKET(NDIS_PACKET* p) { return &p->Oob; }
inline NDIS_STATUS NDIS_GET_PACKET_STATUS(const NDIS_PACKET* p) { return p->Oob.Status; }
inline void NDIS_SET_PACKET_STATUS(NDIS_PACKET* p, NDIS_STATUS s) { p->Oob.Status = s; }
inline UINT NDIS_GET_PACKET_HEADER_SIZE(const NDIS_PACKET* p) { return p->Oob.HeaderSize; }
inline void NDIS_SET_PACKET_HEADER_SIZE(NDIS_PACKET* p, UINT s) { p->Oob.HeaderSize = s; }
inline PVOID& NDIS_PER_PACKET_INFO_FROM_PACKET(NDIS_PACKET* p, NDIS_PER_PACKET_INFO i) { return p->PerPacketInfo[i]; }
inline UCHAR NdisGetPacketFlags(const NDIS_PACKET* p) { return p->Private.NdisPacketFlags; }
inline void NdisSetPacketFlags(NDIS_PACKET* p, UCHAR f) { p->Private.NdisPacketFlags = f; }

// ---- Requests ----
enum NDIS_REQUEST_TYPE : LONG {
  NdisRequestQueryInformation = 0,
  NdisRequestSetInformation = 1,
};
struct NDIS_REQUEST {
  NDIS_REQUEST_TYPE RequestType;
  NDIS_OID Oid;
  PVOID InformationBuffer;
  UINT InformationBufferLength;
  UINT BytesWritten;  // BytesRead for a set
  UINT BytesNeeded;
};

struct NDIS_PM_WAKE_UP_CAPABILITIES {
  NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
  NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
  NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
};
struct NDIS_PNP_CAPABILITIES {
  ULONG Flags;
  NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
};
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);

// ---- PnP events ----
enum NET_PNP_EVENT_CODE : LONG {
  NetEventSetPower = 0,
  NetEventQueryPower,
  NetEventQueryRemoveDevice,
  NetEventCancelRemoveDevice,
  NetEventReconfigure,
  NetEventBindList,
  NetEventBindsComplete,
  NetEventPnPCapabilities,
};
struct NET_PNP_EVENT {
  NET_PNP_EVENT_CODE NetEvent;
  PVOID Buffer;
  ULONG BufferLength;
};

// ---- Configuration ----
struct NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  ULONG IntegerData;
  UNICODE_STRING StringData;
};

// ---- I/O requests to a control device ----
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;
inline constexpr CCHAR IO_NO_INCREMENT = 0;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  ULONG IoControlCode;
  ULONG InputBufferLength;
  ULONG OutputBufferLength;
};
struct IRP {
  IO_STATUS_BLOCK IoStatus;
  PVOID SystemBuffer;
  IO_STACK_LOCATION Stack;
  BOOLEAN Completed;
};
inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack; }
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);

// ---- Driver characteristics ----
// Miniport handlers of a layered (intermediate) miniport.
struct NDIS_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  NDIS_STATUS (*InitializeHandler)(NDIS_STATUS* openErrorStatus, UINT* selectedMediumIndex, NDIS_MEDIUM* mediumArray,
                                   UINT mediumArraySize, NDIS_HANDLE miniportAdapterHandle,
                                   NDIS_HANDLE wrapperConfigurationContext);
  NDIS_STATUS (*QueryInformationHandler)(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                         ULONG* bytesWritten, ULONG* bytesNeeded);
  NDIS_STATUS (*SetInformationHandler)(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                       ULONG* bytesRead, ULONG* bytesNeeded);
  NDIS_STATUS (*ResetHandler)(BOOLEAN* addressingReset, NDIS_HANDLE context);
  NDIS_STATUS (*TransferDataHandler)(NDIS_PACKET* packet, UINT* bytesTransferred, NDIS_HANDLE context,
                                     NDIS_HANDLE receiveContext, UINT byteOffset, UINT bytesToTransfer);
  void (*HaltHandler)(NDIS_HANDLE context);
  void (*ReturnPacketHandler)(NDIS_HANDLE context, NDIS_PACKET* packet);
  NDIS_STATUS (*SendHandler)(NDIS_HANDLE context, NDIS_PACKET* packet, UINT flags);
  // Not used by an intermediate driver here; must stay null.
  BOOLEAN (*CheckForHangHandler)(NDIS_HANDLE context);
  void (*SendPacketsHandler)(NDIS_HANDLE context, NDIS_PACKET** packets, UINT count);
};

// Protocol handlers.
struct NDIS_PROTOCOL_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UNICODE_STRING Name;
  void (*OpenAdapterCompleteHandler)(NDIS_HANDLE bindingContext, NDIS_STATUS status, NDIS_STATUS openErrorStatus);
  void (*CloseAdapterCompleteHandler)(NDIS_HANDLE bindingContext, NDIS_STATUS status);
  void (*SendCompleteHandler)(NDIS_HANDLE bindingContext, NDIS_PACKET* packet, NDIS_STATUS status);
  void (*TransferDataCompleteHandler)(NDIS_HANDLE bindingContext, NDIS_PACKET* packet, NDIS_STATUS status,
                                      UINT bytesTransferred);
  void (*ResetCompleteHandler)(NDIS_HANDLE bindingContext, NDIS_STATUS status);
  void (*RequestCompleteHandler)(NDIS_HANDLE bindingContext, NDIS_REQUEST* request, NDIS_STATUS status);
  NDIS_STATUS (*ReceiveHandler)(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID header,
                                UINT headerSize, PVOID lookAhead, UINT lookAheadSize, UINT packetSize);
  void (*ReceiveCompleteHandler)(NDIS_HANDLE bindingContext);
  void (*StatusHandler)(NDIS_HANDLE bindingContext, NDIS_STATUS status, PVOID buffer, UINT bufferSize);
  void (*StatusCompleteHandler)(NDIS_HANDLE bindingContext);
  // Returns how many references the protocol keeps on the packet.
  LONG (*ReceivePacketHandler)(NDIS_HANDLE bindingContext, NDIS_PACKET* packet);
  void (*BindAdapterHandler)(NDIS_STATUS* status, NDIS_HANDLE bindContext, UNICODE_STRING* deviceName,
                             PVOID systemSpecific1, PVOID systemSpecific2);
  void (*UnbindAdapterHandler)(NDIS_STATUS* status, NDIS_HANDLE bindingContext, NDIS_HANDLE unbindContext);
  NDIS_STATUS (*PnPEventHandler)(NDIS_HANDLE bindingContext, NET_PNP_EVENT* event);
  void (*UnloadHandler)();
};
