// System threads, the thread and process objects, waiting, delays, bug checks
// and debug output.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"
#include "platform/thread/current_thread.h"

namespace ntemu {

struct SystemThread {
  PKSTART_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  EmulatedThreadObject object{};
  std::thread thread;
  std::mutex joinMutex;
};

namespace {
struct Terminated {};
thread_local EmulatedThreadObject t_unnamedThreadObject{};
}  // namespace

void JoinSystemThreads(EmulatedKernel::State& state) {
  std::vector<std::shared_ptr<SystemThread>> threads;
  {
    std::lock_guard lock(state.objectMutex);
    threads.swap(state.threads);
  }
  for (auto& thread : threads) {
    std::lock_guard lock(thread->joinMutex);
    if (thread->thread.joinable()) thread->thread.join();
  }
}

}  // namespace ntemu

using namespace ntemu;

NTSTATUS PsCreateSystemThread(HANDLE* handle, ACCESS_MASK, OBJECT_ATTRIBUTES*, HANDLE, CLIENT_ID*,
                              PKSTART_ROUTINE routine, PVOID context) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread")) return STATUS_UNSUCCESSFUL;
  if (handle == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
  auto thread = std::make_shared<SystemThread>();
  thread->routine = routine;
  thread->context = context;
  PVOID start = reinterpret_cast<PVOID>(routine);
  std::memcpy(thread->object.bytes + kThreadStartAddressOffset, &start, sizeof(start));
  {
    std::lock_guard lock(Kernel().state().objectMutex);
    Kernel().state().threads.push_back(thread);
  }
  ULONG home = Kernel().state().nextHome.fetch_add(1) % Kernel().config().processorCount;
  SystemThread* raw = thread.get();
  thread->thread = std::thread([raw, home] {
    ThreadState& state = CurrentThread();
    BindThread(state, home, false);
    state.object = &raw->object;
    try {
      raw->routine(raw->context);
    } catch (const Terminated&) {
    }
    CheckThreadClean(state, "system thread");
  });
  HandleEntry entry{HandleEntry::Kind::Thread};
  entry.path = u"thread";
  entry.thread = thread;
  *handle = InsertHandle(std::move(entry));
  return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS) {
  ThreadState& thread = CurrentThread();
  if (thread.object == nullptr) {
    Report(MisuseKind::BadArgument, "PsTerminateSystemThread called outside a system thread");
    std::abort();
  }
  throw Terminated{};
}

PETHREAD PsGetCurrentThread() {
  ThreadState& thread = CurrentThread();
  return thread.object != nullptr ? thread.object : &t_unnamedThreadObject;
}

PEPROCESS PsGetCurrentProcess() { return &Kernel().state().systemProcess; }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(std::uintptr_t{4}); }

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN, LARGE_INTEGER* timeout) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwWaitForSingleObject")) return STATUS_UNSUCCESSFUL;
  HandleEntry entry{HandleEntry::Kind::Thread};
  if (!LookupHandle(handle, HandleEntry::Kind::Thread, entry, "ZwWaitForSingleObject")) return STATUS_INVALID_HANDLE;
  if (timeout != nullptr) {
    Report(MisuseKind::BadArgument, "ZwWaitForSingleObject: only endless waits are emulated");
    return STATUS_INVALID_PARAMETER;
  }
  std::lock_guard lock(entry.thread->joinMutex);
  if (entry.thread->thread.joinable()) entry.thread->thread.join();
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
  if (!CheckIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread")) return STATUS_UNSUCCESSFUL;
  if (interval == nullptr) return STATUS_INVALID_PARAMETER;
  LONGLONG amount = interval->QuadPart < 0 ? -interval->QuadPart : 0;
  // The time passes on the kernel's own clock; the thread only gives way, so
  // a wait loop makes progress without costing the tests real time.
  Kernel().state().virtualTime.fetch_add(amount);
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  return STATUS_SUCCESS;
}

void IoGetStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) {
  if (lowLimit == nullptr || highLimit == nullptr) {
    Report(MisuseKind::BadArgument, "IoGetStackLimits without a place for the limits");
    return;
  }
  // A thread's stack does not move; asking the system once per thread
  // keeps the call cheap on the packet roads.
  struct Limits {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
  };
  thread_local const Limits limits = [] {
    Limits found;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    if (platform::GetCurrentThreadStack(&low, &high)) {
      found.low = static_cast<ULONG_PTR>(low);
      found.high = static_cast<ULONG_PTR>(high);
    }
    return found;
  }();
  *lowLimit = limits.low;
  *highLimit = limits.high;
}

void KeBugCheck(ULONG code) {
  char text[64];
  std::snprintf(text, sizeof text, "KeBugCheck(0x%X)", static_cast<unsigned>(code));
  Report(MisuseKind::BugCheck, text);
  std::abort();
}

ULONG DbgPrint(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard lock(Kernel().state().objectMutex);
  Kernel().state().debugLines.emplace_back(text);
  return 0;
}
