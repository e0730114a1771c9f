// The types, constants and status numbers of the NT kernel interface as the
// drivers are written against it, for the emulated kernel that runs them in
// user mode. Layouts that the drivers read or that cross between drivers keep
// their kernel sizes; kernel-private objects (threads, processes, resources)
// are our own.
//
// Text is UTF-16 as in the kernel: WCHAR is char16_t (wchar_t is 32 bits on
// Linux), and counted strings count bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/guid.h"

// The NDIS types and calls of the intermediate driver are in ndis_types.h and
// ndis.h beside this one, on the same base types.

using UCHAR = std::uint8_t;
using CHAR = char;
using CCHAR = char;
using BOOLEAN = std::uint8_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONG64 = std::uint64_t;
using LONG64 = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = std::int32_t;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using KAFFINITY = ULONG_PTR;
using ACCESS_MASK = ULONG;
using KPROCESSOR_MODE = CCHAR;
using KSPIN_LOCK = ULONG_PTR;

inline constexpr BOOLEAN kFalse = 0;
inline constexpr BOOLEAN kTrue = 1;

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PHYSICAL_ADDRESS = LARGE_INTEGER;


// ---- Status numbers ----
inline constexpr NTSTATUS kStatus(std::uint32_t v) { return static_cast<NTSTATUS>(v); }
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = kStatus(0x80000005u);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = kStatus(0x8000001Au);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = kStatus(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = kStatus(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = kStatus(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = kStatus(0xC0000004u);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = kStatus(0xC0000005u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = kStatus(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = kStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = kStatus(0xC000000Eu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = kStatus(0xC0000010u);
inline constexpr NTSTATUS STATUS_NO_MEMORY = kStatus(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = kStatus(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = kStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = kStatus(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = kStatus(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = kStatus(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = kStatus(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = kStatus(0xC000003Au);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = kStatus(0xC000003Bu);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = kStatus(0xC0000056u);
inline constexpr NTSTATUS STATUS_REVISION_MISMATCH = kStatus(0xC0000059u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = kStatus(0xC000009Au);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = kStatus(0xC00000C0u);
inline constexpr NTSTATUS STATUS_ILL_FORMED_SERVICE_ENTRY = kStatus(0xC0000160u);

inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// ---- Interrupt request levels ----
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

// ---- Pool ----
enum POOL_TYPE : LONG {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
};
// A pool tag is four characters stored so that they read in order in memory.
inline constexpr ULONG PoolTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | (static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24);
}

// ---- Counted strings ----
struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  WCHAR* Buffer;
};
struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  CHAR* Buffer;
};

// ---- Objects and handles ----
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, ULONG flags,
                                       HANDLE root, PVOID security) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = security;
  attributes->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ULONG FILE_SHARE_READ = 1;
inline constexpr ULONG FILE_SHARE_WRITE = 2;
inline constexpr ULONG FILE_SHARE_DELETE = 4;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;

// Device-control codes: device type, access, function and transfer method.
inline constexpr ULONG CtlCode(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG FILE_ANY_ACCESS = 0;

// ---- Registry ----
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x20006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
inline constexpr ULONG REG_OPTION_VOLATILE = 1;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

enum KEY_VALUE_INFORMATION_CLASS : LONG {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
// The header before the data (12 bytes; the structure itself is padded to 16).
inline constexpr ULONG kKeyValuePartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// RtlQueryRegistryValues.
inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(const WCHAR* valueName, ULONG valueType, PVOID valueData,
                                                 ULONG valueLength, PVOID context, PVOID entryContext);
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  const WCHAR* Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
};

// ---- Version ----
struct RTL_OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
};

// ---- Processors ----
inline constexpr USHORT ALL_PROCESSOR_GROUPS = 0xFFFF;
struct PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
};
struct GROUP_AFFINITY {
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
};
enum LOGICAL_PROCESSOR_RELATIONSHIP : LONG {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
  RelationGroup = 4,
};
struct NUMA_NODE_RELATIONSHIP {
  ULONG NodeNumber;
  UCHAR Reserved[20];
  GROUP_AFFINITY GroupMask;
};
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  ULONG Size;
  NUMA_NODE_RELATIONSHIP NumaNode;
};

// ---- Spin locks, DPCs, resources ----
struct KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK* Lock;
  KIRQL OldIrql;
};

struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  LONG TargetProcessor;  // -1: the processor that queues it
  // Non-zero while queued; owned by the emulated kernel.
  ULONG_PTR DpcData;
};

// A fast mutex: taken at APC_LEVEL, never recursively.
struct FAST_MUTEX {
  LONG Owned;
  KIRQL OldIrql;
  PVOID Owner;
};

// An executive resource; its state belongs to the kernel.
struct ERESOURCE {
  PVOID Opaque;
};

// ---- Threads, drivers and devices ----
using PKSTART_ROUTINE = void (*)(PVOID context);
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);

// The loader's entry for a loaded image (what a driver object's
// DriverSection points to).
struct KLDR_DATA_TABLE_ENTRY {
  PVOID DllBase;
  PVOID EntryPoint;
  ULONG SizeOfImage;
  UNICODE_STRING FullDllName;  // "\SystemRoot\system32\drivers\disk.sys"; may be empty
  UNICODE_STRING BaseDllName;  // "disk.sys"; may be empty
  ULONG Flags;
};

struct DRIVER_OBJECT {
  USHORT Type;
  USHORT Size;
  DEVICE_OBJECT* DeviceObject;  // the driver's devices, newest first, linked by NextDevice
  ULONG Flags;
  PVOID DriverStart;            // the driver's image
  ULONG DriverSize;
  PVOID DriverSection;          // the loader's KLDR_DATA_TABLE_ENTRY, or null
  UNICODE_STRING DriverName;    // "\Driver\<service>"
  PDRIVER_UNLOAD DriverUnload;
};
using PDRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

// The I/O manager's half of a device object: the device below it in its
// attachment stack.
struct DEVOBJ_EXTENSION {
  USHORT Type;
  USHORT Size;
  DEVICE_OBJECT* DeviceObject;
  DEVICE_OBJECT* AttachedTo;  // the device this one is attached on top of, or null
};

struct DEVICE_OBJECT {
  USHORT Type;
  USHORT Size;
  DRIVER_OBJECT* DriverObject;
  DEVICE_OBJECT* NextDevice;      // the driver's next device
  DEVICE_OBJECT* AttachedDevice;  // the device attached on top of this one, or null
  ULONG Flags;
  ULONG DeviceType;
  CCHAR StackSize;                // 1 at the bottom of a stack, one more for each device above
  PVOID DeviceExtension;          // the driver's own bytes, zeroed at creation
  DEVOBJ_EXTENSION* DeviceObjectExtension;
};
// Set by IoCreateDevice; the driver clears it once the device is ready
// (until then the device cannot be referenced by name).
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG FILE_DEVICE_DISK = 0x00000007;
inline constexpr ULONG FILE_DEVICE_NETWORK = 0x00000012;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;

// ---- The object directory ----
// Object types, as the kernel exports them (pointers to its type objects).
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoDriverObjectType;
struct ACCESS_STATE;

inline constexpr ACCESS_MASK DIRECTORY_QUERY = 0x0001;
inline constexpr ACCESS_MASK DIRECTORY_TRAVERSE = 0x0002;

// One entry of a directory listing. The texts lie in the caller's buffer
// behind the entries, each terminated.
struct OBJECT_DIRECTORY_INFORMATION {
  UNICODE_STRING Name;      // the object's name within the directory
  UNICODE_STRING TypeName;  // "Device", "Driver", "SymbolicLink", "Directory"
};

// Opaque kernel objects.
struct EmulatedThreadObject;
struct EmulatedProcessObject;
using PETHREAD = EmulatedThreadObject*;
using PEPROCESS = EmulatedProcessObject*;

inline constexpr KPROCESSOR_MODE KernelMode = 0;

// ---- Loaded modules (ZwQuerySystemInformation, class 11) ----
inline constexpr ULONG SystemModuleInformation = 11;
struct RTL_PROCESS_MODULE_INFORMATION {
  HANDLE Section;
  PVOID MappedBase;
  PVOID ImageBase;
  ULONG ImageSize;
  ULONG Flags;
  USHORT LoadOrderIndex;
  USHORT InitOrderIndex;
  USHORT LoadCount;
  USHORT OffsetToFileName;
  UCHAR FullPathName[256];
};
static_assert(sizeof(RTL_PROCESS_MODULE_INFORMATION) == 296);
struct RTL_PROCESS_MODULES {
  ULONG NumberOfModules;
  RTL_PROCESS_MODULE_INFORMATION Modules[1];
};
inline constexpr ULONG kProcessModulesHeader = offsetof(RTL_PROCESS_MODULES, Modules);
