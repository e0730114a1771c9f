// The emulated kernel's inner state, shared by the files that implement the
// kernel calls. Not for drivers or tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drivers/ntemu/emulated_kernel.h"

struct EmulatedThreadObject {
  unsigned char bytes[0x500];
};
struct EmulatedProcessObject {
  unsigned char bytes[0x800];
};

namespace ntemu {

// Where our thread and process objects keep what the support library's
// scans look for (the layout of these objects is the kernel's own).
inline constexpr std::size_t kThreadStartAddressOffset = 0x3F0;
inline constexpr std::size_t kProcessImageNameOffset = 0x2E0;

struct HeldLock {
  const void* lock;
  ULONG processor;
};

// What the kernel knows of the thread that calls it.
struct ThreadState {
  std::uint64_t generation = 0;
  KIRQL irql = PASSIVE_LEVEL;
  ULONG home = 0;           // the processor it runs on without affinity
  int affinity = -1;        // a processor it is bound to, or -1
  int criticalRegion = 0;
  bool dpcWorker = false;
  std::vector<HeldLock> held;
  EmulatedThreadObject* object = nullptr;
};

struct SystemThread;

struct HandleEntry {
  enum class Kind { Key, Thread, File, Directory };
  explicit HandleEntry(Kind k) : kind(k) {}
  Kind kind;
  void* key = nullptr;  // registry store key
  ACCESS_MASK access = 0;
  std::u16string path;  // keys: full path; files: device name; directories: their name
  std::shared_ptr<SystemThread> thread;
};

struct ResourceState {
  std::mutex mutex;
  std::condition_variable changed;
  const ThreadState* exclusiveOwner = nullptr;
  int exclusiveCount = 0;
  std::map<const ThreadState*, int> shared;
};

class DpcWorkers;

// A device object and what the kernel keeps beside it (its name lives in the
// object's header on a real system).
struct KernelDevice {
  DEVICE_OBJECT object{};
  DEVOBJ_EXTENSION extension{};
  std::unique_ptr<std::max_align_t[]> deviceExtension;
  std::u16string name;           // empty: unnamed
  std::u16string driverName;     // for reports (the driver object may be gone by then)
  DeviceControlHandler handler;  // null: device-control requests are refused
  bool world = false;            // a double's device, not counted at a balance check
  bool deleted = false;          // gone from the directory; kept while referenced
};

// A driver the loader mapped an image for.
struct KernelDriver {
  DRIVER_OBJECT* object = nullptr;
  std::u16string name;
  std::unique_ptr<unsigned char[]> image;
  std::u16string fullName;
  std::u16string baseName;
  KLDR_DATA_TABLE_ENTRY loaderEntry{};
};

struct EmulatedKernel::State {
  std::mutex misuseMutex;
  MisuseHandler misuseHandler;
  std::set<std::string> hiddenRoutines;

  mutable std::mutex poolMutex;
  std::map<const void*, PoolBlockInfo> pool;
  std::set<const void*> recentlyFreed;
  std::map<ULONG, SIZE_T> tagBytes;
  std::map<ULONG, SIZE_T> tagPeak;
  ULONG failTag = 0;
  int failCount = 0;

  mutable std::mutex handleMutex;
  std::map<HANDLE, HandleEntry> handles;
  std::uintptr_t nextHandle = 0;

  mutable std::mutex objectMutex;
  std::vector<std::unique_ptr<KernelDevice>> devices;
  std::vector<std::unique_ptr<KernelDriver>> drivers;
  // References the drivers took (by name, or to a stack's bottom), by object.
  std::map<const void*, LONG> references;
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> links;  // upper-cased -> (name, target)
  std::vector<std::string> debugLines;
  std::atomic<std::int64_t> virtualTime{0};
  std::atomic<ULONG> nextHome{0};
  std::atomic<int> liveResources{0};

  std::vector<std::shared_ptr<SystemThread>> threads;
  struct Module {
    std::string path;
    const void* base;
    ULONG size;
  };
  std::vector<Module> modules;
  EmulatedProcessObject systemProcess{};
  std::unique_ptr<DpcWorkers> dpcs;
};

// The kernel that exists now; a kernel call without one stops the process.
EmulatedKernel& Kernel();
// The calling thread's state in the current kernel.
ThreadState& CurrentThread();
ULONG CurrentProcessor(const ThreadState& thread);
ULONG NodeOfProcessor(ULONG processor);
// Reports a misuse when the IRQL is above `highest`.
bool CheckIrqlAtMost(KIRQL highest, const char* call);
void Report(MisuseKind kind, std::string message);

// Case-insensitive (ASCII) upper case of an object name.
std::u16string UpperName(std::u16string_view name);
std::u16string FromCounted(const UNICODE_STRING* s);
std::string Narrow(std::u16string_view s);

// Handle table.
HANDLE InsertHandle(HandleEntry entry);
// Null (and a BadHandle misuse) when the handle is not open or of another kind.
bool LookupHandle(HANDLE handle, HandleEntry::Kind kind, HandleEntry& out, const char* call);

// The object directory; each is called with objectMutex held.
// A device by its object (deleted ones too), or null.
KernelDevice* FindDevice(EmulatedKernel::State& state, const DEVICE_OBJECT* device);
// A device in the directory by its upper-cased name, or null.
KernelDevice* FindNamedDevice(EmulatedKernel::State& state, std::u16string_view upperName);
// Whether a device, driver or link has the upper-cased name.
bool NameTaken(const EmulatedKernel::State& state, std::u16string_view upperName);
// Reports what drivers left (devices, references) and forgets it.
void CheckObjectsBalanced(EmulatedKernel::State& state, std::vector<Misuse>& found);

// Thread bookkeeping used when a system thread or DPC worker starts and ends.
void BindThread(ThreadState& thread, ULONG processor, bool dpcWorker);
void CheckThreadClean(ThreadState& thread, const char* what);
void JoinSystemThreads(EmulatedKernel::State& state);

}  // namespace ntemu
