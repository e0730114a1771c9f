// The emulated kernel: the user-mode world in which the drivers run, since no
// kernel module can be loaded on these machines. One exists at a time; it is
// made by the test or the runner before any kernel call and destroyed after
// the last one. It keeps the pool ledger, the handle table, the processors and
// their DPC worker threads, the object directory (devices with their
// attachment stacks, drivers, links), the loaded modules, and the version and
// routine set it was configured with.
//
// Misuse: a call that the real kernel would answer with a system stop (or a
// leak it would report at unload) is reported to the misuse handler with a
// kind and a plain message; the call then does no damage (a double free frees
// nothing). The default handler prints the message and stops the process, as
// a bug check would; tests install one that fails the running test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drivers/ntemu/nt_types.h"

namespace ntemu {

enum class MisuseKind {
  WrongIrql,        // a call made at an IRQL where the kernel forbids it
  PoolFreedTwice,   // a block freed twice, or never allocated
  PoolWrongTag,     // a block freed with another tag or by the wrong routine
  PoolLeaked,       // a tagged block still allocated at a balance check
  LockNotHeld,      // a spin lock released that is not held
  LockOtherOwner,   // a spin lock released by another thread or on another processor
  LockRecursion,    // a spin lock acquired again by its holder (a deadlock)
  LockHeldOnExit,   // IRQL lowered, a DPC ended or a thread ended with a spin lock held
  ResourceMisuse,   // executive resource or critical region used wrongly
  BadHandle,        // an unknown or closed handle
  HandleLeaked,     // a handle still open at a balance check
  LinkLeaked,       // a symbolic link still present at a balance check
  DeviceLeaked,     // a device object a driver made still present at a balance check
  ReferenceMisuse,  // an object dereferenced more often than referenced, or a reference held at a balance check
  BadArgument,      // an argument the kernel would fault on (null where required)
  PacketMisuse,     // an NDIS packet or buffer freed twice, returned twice, or completed when not pending
  NdisLeaked,       // an NDIS pool, descriptor or open still present at a balance check
  BugCheck,         // the driver stopped the system
};
const char* MisuseKindName(MisuseKind kind);

struct Misuse {
  MisuseKind kind;
  std::string message;
};
using MisuseHandler = std::function<void(const Misuse&)>;

struct KernelConfig {
  ULONG majorVersion = 6;
  ULONG minorVersion = 1;
  ULONG buildNumber = 7601;
  std::u16string servicePack = u"Service Pack 1";
  // Whether RtlGetVersion can be found by name (PsGetVersion is the fallback).
  bool hasRtlGetVersion = true;
  ULONG processorCount = 4;  // at most 64
  ULONG nodeCount = 1;       // processors are split evenly, in index order
};

// What a device double answers to a device-control request. `information`
// is the number of output bytes it wrote.
using DeviceControlHandler = std::function<NTSTATUS(ULONG code, const void* input, ULONG inputLength, void* output,
                                                    ULONG outputLength, ULONG_PTR& information)>;

// The image the loader maps for a driver, and what it keeps of it.
struct DriverImage {
  std::u16string fullName;   // the loader's full name ("\SystemRoot\system32\drivers\disk.sys"); may be empty
  std::u16string baseName;   // its base name; empty: the full name's last part
  bool loaderEntry = true;   // whether the driver object points to the loader's entry
  bool listed = true;        // whether the module list shows the image
  ULONG size = 0x10000;
};

struct PoolBlockInfo {
  ULONG tag;
  SIZE_T bytes;
  POOL_TYPE type;
  bool contiguous;
};

class EmulatedKernel {
 public:
  explicit EmulatedKernel(KernelConfig config = {});
  ~EmulatedKernel();
  EmulatedKernel(const EmulatedKernel&) = delete;
  EmulatedKernel& operator=(const EmulatedKernel&) = delete;

  // The kernel that exists now; null when none does. Never creates one.
  static EmulatedKernel* Current();

  const KernelConfig& config() const { return m_config; }
  void SetMisuseHandler(MisuseHandler handler);
  void ReportMisuse(MisuseKind kind, std::string message);

  // Routines that MmGetSystemRoutineAddress does not find (as on an older system).
  void HideRoutine(const std::string& name);

  // ---- Pool ledger ----
  std::size_t OutstandingBlocks() const;
  std::size_t OutstandingBlocks(ULONG tag) const;
  std::map<const void*, PoolBlockInfo> OutstandingPool() const;
  SIZE_T PeakBytes(ULONG tag) const;
  // The next `count` allocations with `tag` (0: any tag) fail.
  void FailAllocations(ULONG tag, int count);
  // Reports every block, handle and link still present as a leak, then
  // forgets them (the blocks are freed). True when there was none.
  bool CheckBalanced();

  // ---- Devices and links ----
  // A device of the world around the drivers (a double of another driver's
  // device): named in the object directory, of `driver` when given, and
  // answering device-control requests with `handler`. It is not counted at a
  // balance check.
  void RegisterDevice(const std::u16string& name, DeviceControlHandler handler, DRIVER_OBJECT* driver = nullptr);
  void RemoveDevice(const std::u16string& name);
  // Symbolic link name (as created) -> target.
  std::map<std::u16string, std::u16string> SymbolicLinks() const;

  // ---- Loaded modules: images in memory that the module list shows ----
  // `path` as the loader writes it ("\SystemRoot\system32\ntoskrnl.exe").
  void AddModule(const std::string& path, const void* base, ULONG size);

  // ---- Drivers: what the loader does around a driver's entry and unload ----
  // Maps an image for `driver` (DriverStart, DriverSize, and DriverSection
  // when the loader keeps an entry), lists it as the image says, and names
  // the driver object in the object directory by its DriverName. The driver
  // object stays the caller's, and must outlive RemoveDriver.
  void AddDriver(DRIVER_OBJECT* driver, const DriverImage& image);
  // After the driver's unload (or a failed entry): the image leaves the
  // module list and the driver its name; its image fields are cleared. A
  // driver the kernel does not know is ignored.
  void RemoveDriver(DRIVER_OBJECT* driver);

  // ---- Debug output ----
  std::vector<std::string> DebugLines() const;

  // ---- Time: advanced by KeDelayExecutionThread, in 100 ns units ----
  LONGLONG VirtualTime() const;

  // Internal state shared by the calls' implementation files.
  struct State;
  State& state() { return *m_state; }

 private:
  KernelConfig m_config;
  std::unique_ptr<State> m_state;
};

// The kernel's version number as the drivers compare it.
inline ULONG VersionNumber(const KernelConfig& c) { return c.majorVersion * 1000 + c.minorVersion * 10; }

}  // namespace ntemu
