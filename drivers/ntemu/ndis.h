// The NDIS calls that the packet driver makes, served by the emulated NDIS
// (ntemu::NdisWorld must exist while they are called, inside an
// EmulatedKernel). As with the kernel calls, what NDIS would stop the system
// for is reported as a misuse: a packet or buffer freed twice or never
// allocated, a packet returned to its owner twice, a send completed that was
// never pending, a pool freed with descriptors still out, a call at an IRQL
// the interface forbids. An exhausted pool is not a misuse: the allocation
// answers NDIS_STATUS_RESOURCES.
#pragma once

#include "drivers/ntemu/ndis_types.h"
#include "drivers/ntemu/ntkernel.h"

// ---- Wrapper and registration (PASSIVE_LEVEL) ----
// `systemSpecific1` is the driver object; the unload handler becomes its unload routine.
void NdisMInitializeWrapper(NDIS_HANDLE* wrapperHandle, PVOID systemSpecific1, PVOID systemSpecific2,
                            PVOID systemSpecific3);
void NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, PVOID systemSpecific);
NDIS_STATUS NdisIMRegisterLayeredMiniport(NDIS_HANDLE wrapperHandle, NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                          UINT bytes, NDIS_HANDLE* driverHandle);
void NdisIMDeregisterLayeredMiniport(NDIS_HANDLE driverHandle);
void NdisMRegisterUnloadHandler(NDIS_HANDLE wrapperHandle, void (*unload)(DRIVER_OBJECT* driver));
void NdisRegisterProtocol(NDIS_STATUS* status, NDIS_HANDLE* protocolHandle,
                          NDIS_PROTOCOL_CHARACTERISTICS* characteristics, UINT bytes);
void NdisDeregisterProtocol(NDIS_STATUS* status, NDIS_HANDLE protocolHandle);
void NdisIMAssociateMiniport(NDIS_HANDLE driverHandle, NDIS_HANDLE protocolHandle);
// The optional NDIS routines ("NdisIMGetCurrentPacketStack",
// "NdisGetPoolFromPacket"), looked up by name in the NDIS image; null where
// the configured system lacks them.
PVOID NdisGetRoutineAddress(const WCHAR* name);

// ---- Control device (PASSIVE_LEVEL) ----
NDIS_STATUS NdisMRegisterDevice(NDIS_HANDLE wrapperHandle, UNICODE_STRING* deviceName, UNICODE_STRING* symbolicName,
                                PDRIVER_DISPATCH* majorFunctions, DEVICE_OBJECT** device, NDIS_HANDLE* deviceHandle);
NDIS_STATUS NdisMDeregisterDevice(NDIS_HANDLE deviceHandle);
void IoCompleteRequest(IRP* irp, CCHAR priorityBoost);

// ---- Configuration (PASSIVE_LEVEL) ----
void NdisOpenProtocolConfiguration(NDIS_STATUS* status, NDIS_HANDLE* configurationHandle,
                                   UNICODE_STRING* protocolSection);
// The parameter lives until the configuration is closed.
void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** parameter,
                           NDIS_HANDLE configurationHandle, UNICODE_STRING* keyword, NDIS_PARAMETER_TYPE type);
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle);
void NdisReEnumerateProtocolBindings(NDIS_HANDLE protocolHandle);

// ---- Opening adapters and device instances ----
// PASSIVE_LEVEL.
void NdisOpenAdapter(NDIS_STATUS* status, NDIS_STATUS* openErrorStatus, NDIS_HANDLE* bindingHandle,
                     UINT* selectedMediumIndex, NDIS_MEDIUM* mediumArray, UINT mediumArraySize,
                     NDIS_HANDLE protocolHandle, NDIS_HANDLE protocolBindingContext, UNICODE_STRING* adapterName,
                     UINT openOptions, PVOID addressingInformation);
void NdisCloseAdapter(NDIS_STATUS* status, NDIS_HANDLE bindingHandle);
// Creates the virtual miniport `deviceInstance` and runs its initialise handler.
NDIS_STATUS NdisIMInitializeDeviceInstanceEx(NDIS_HANDLE driverHandle, UNICODE_STRING* deviceInstance,
                                             NDIS_HANDLE deviceContext);
NDIS_STATUS NdisIMCancelInitializeDeviceInstance(NDIS_HANDLE driverHandle, UNICODE_STRING* deviceInstance);
// Runs the instance's halt handler.
NDIS_STATUS NdisIMDeInitializeDeviceInstance(NDIS_HANDLE miniportHandle);
NDIS_HANDLE NdisIMGetDeviceContext(NDIS_HANDLE miniportHandle);
void NdisMSetAttributesEx(NDIS_HANDLE miniportHandle, NDIS_HANDLE miniportContext, UINT checkForHangSeconds,
                          ULONG attributeFlags, NDIS_INTERFACE_TYPE interfaceType);

// ---- Requests (at most DISPATCH_LEVEL) ----
void NdisRequest(NDIS_STATUS* status, NDIS_HANDLE bindingHandle, NDIS_REQUEST* request);
void NdisMQueryInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status);
void NdisMSetInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status);

// ---- Status (at most DISPATCH_LEVEL) ----
void NdisMIndicateStatus(NDIS_HANDLE miniportHandle, NDIS_STATUS status, PVOID buffer, UINT bufferSize);
void NdisMIndicateStatusComplete(NDIS_HANDLE miniportHandle);

// ---- Frames (at most DISPATCH_LEVEL) ----
void NdisSend(NDIS_STATUS* status, NDIS_HANDLE bindingHandle, NDIS_PACKET* packet);
void NdisMSendComplete(NDIS_HANDLE miniportHandle, NDIS_PACKET* packet, NDIS_STATUS status);
void NdisMIndicateReceivePacket(NDIS_HANDLE miniportHandle, NDIS_PACKET** packets, UINT count);
void NdisReturnPackets(NDIS_PACKET** packets, UINT count);
void NdisTransferData(NDIS_STATUS* status, NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext, UINT byteOffset,
                      UINT bytesToTransfer, NDIS_PACKET* packet, UINT* bytesTransferred);
// The packet an adapter is indicating through the look-ahead road, or null.
NDIS_PACKET* NdisGetReceivedPacket(NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext);
NDIS_PACKET_STACK* NdisIMGetCurrentPacketStack(NDIS_PACKET* packet, BOOLEAN* stacksRemaining);
NDIS_HANDLE NdisGetPoolFromPacket(NDIS_PACKET* packet);

// ---- Packet and buffer pools ----
void NdisAllocatePacketPoolEx(NDIS_STATUS* status, NDIS_HANDLE* poolHandle, UINT descriptors,
                              UINT overflowDescriptors, UINT protocolReservedLength);
void NdisFreePacketPool(NDIS_HANDLE poolHandle);
UINT NdisPacketPoolUsage(NDIS_HANDLE poolHandle);
// NDIS_STATUS_RESOURCES when the pool and its overflow are used up.
void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE poolHandle);
void NdisFreePacket(NDIS_PACKET* packet);
void NdisReinitializePacket(NDIS_PACKET* packet);
void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* poolHandle, UINT descriptors);
void NdisFreeBufferPool(NDIS_HANDLE poolHandle);
void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE poolHandle, PVOID virtualAddress,
                        UINT length);
void NdisFreeBuffer(NDIS_BUFFER* buffer);
void NdisAdjustBufferLength(NDIS_BUFFER* buffer, UINT length);

// ---- Packet contents ----
void NdisChainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer);
void NdisQueryPacket(NDIS_PACKET* packet, UINT* physicalBufferCount, UINT* bufferCount, NDIS_BUFFER** firstBuffer,
                     UINT* totalPacketLength);
// Null address on a null buffer.
void NdisQueryBufferSafe(NDIS_BUFFER* buffer, PVOID* virtualAddress, UINT* length, ULONG priority);
void NdisGetNextBuffer(NDIS_BUFFER* buffer, NDIS_BUFFER** next);
// Copies the send and send-complete per-packet information from one packet to another.
void NdisIMCopySendPerPacketInfo(NDIS_PACKET* destination, NDIS_PACKET* source);
void NdisIMCopySendCompletePerPacketInfo(NDIS_PACKET* destination, NDIS_PACKET* source);

// ---- Non-paged lookaside lists ----
struct NPAGED_LOOKASIDE_LIST {
  SIZE_T Size;
  ULONG Tag;
  USHORT Depth;
  PVOID FreeList;  // singly linked through each entry's first word
  USHORT FreeCount;
  KSPIN_LOCK Lock;
};
void NdisInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID allocate, PVOID free, ULONG flags,
                                       SIZE_T size, ULONG tag, USHORT depth);
void NdisDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
PVOID NdisAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void NdisFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID entry);

// ---- Waiting and events ----
// Gives way for `microseconds`; PASSIVE_LEVEL.
void NdisMSleep(ULONG microseconds);
struct NDIS_EVENT {
  LONG Signalled;
};
void NdisInitializeEvent(NDIS_EVENT* event);
void NdisSetEvent(NDIS_EVENT* event);
void NdisResetEvent(NDIS_EVENT* event);
// 0 waits without limit; false on a time-out. PASSIVE_LEVEL.
BOOLEAN NdisWaitEvent(NDIS_EVENT* event, UINT milliseconds);
