// IRQL bookkeeping, spin locks and interlocked operations.
#include <atomic>
#include <thread>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

namespace {

std::atomic_ref<KSPIN_LOCK> LockWord(KSPIN_LOCK* lock) { return std::atomic_ref<KSPIN_LOCK>(*lock); }

void AcquireRaw(KSPIN_LOCK* lock, ThreadState& thread, const char* call) {
  KSPIN_LOCK self = reinterpret_cast<KSPIN_LOCK>(&thread);
  auto word = LockWord(lock);
  if (word.load(std::memory_order_relaxed) == self) {
    // The real kernel would spin here forever.
    Report(MisuseKind::LockRecursion, std::string(call) + " acquires a spin lock its thread already holds");
    return;
  }
  KSPIN_LOCK expected = 0;
  unsigned spins = 0;
  while (!word.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = 0;
    if (++spins % 64 == 0) std::this_thread::yield();
  }
  thread.held.push_back({lock, CurrentProcessor(thread)});
}

void ReleaseRaw(KSPIN_LOCK* lock, ThreadState& thread, const char* call) {
  for (auto it = thread.held.begin(); it != thread.held.end(); ++it) {
    if (it->lock != lock) continue;
    ULONG acquiredOn = it->processor;
    thread.held.erase(it);
    ULONG now = CurrentProcessor(thread);
    if (acquiredOn != now) {
      Report(MisuseKind::LockOtherOwner, std::string(call) + " releases on processor " + std::to_string(now) +
                                             " a spin lock acquired on processor " + std::to_string(acquiredOn));
    }
    LockWord(lock).store(0, std::memory_order_release);
    return;
  }
  if (LockWord(lock).load(std::memory_order_relaxed) == 0) {
    Report(MisuseKind::LockNotHeld, std::string(call) + " releases a spin lock that is not held");
  } else {
    Report(MisuseKind::LockOtherOwner, std::string(call) + " releases a spin lock held by another thread");
  }
}

void Raise(ThreadState& thread, KIRQL newIrql, KIRQL* oldIrql, const char* call) {
  if (oldIrql != nullptr) *oldIrql = thread.irql;
  if (newIrql < thread.irql) {
    Report(MisuseKind::WrongIrql, std::string(call) + " raises to IRQL " + std::to_string(newIrql) +
                                      ", below the current " + std::to_string(thread.irql));
    return;
  }
  thread.irql = newIrql;
}

void Lower(ThreadState& thread, KIRQL newIrql, const char* call) {
  if (newIrql > thread.irql) {
    Report(MisuseKind::WrongIrql, std::string(call) + " lowers to IRQL " + std::to_string(newIrql) +
                                      ", above the current " + std::to_string(thread.irql));
    return;
  }
  if (newIrql < DISPATCH_LEVEL && !thread.held.empty()) {
    Report(MisuseKind::LockHeldOnExit,
           std::string(call) + " lowers below DISPATCH_LEVEL while holding a spin lock");
  }
  if (thread.dpcWorker && newIrql < DISPATCH_LEVEL) {
    Report(MisuseKind::WrongIrql, std::string(call) + " lowers below DISPATCH_LEVEL inside a DPC");
    return;
  }
  thread.irql = newIrql;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return CurrentThread().irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) { Raise(CurrentThread(), newIrql, oldIrql, "KeRaiseIrql"); }

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old = 0;
  Raise(CurrentThread(), DISPATCH_LEVEL, &old, "KeRaiseIrqlToDpcLevel");
  return old;
}

void KeLowerIrql(KIRQL newIrql) { Lower(CurrentThread(), newIrql, "KeLowerIrql"); }

void KeInitializeSpinLock(KSPIN_LOCK* lock) { LockWord(lock).store(0); }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  ThreadState& thread = CurrentThread();
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock")) {
    *oldIrql = thread.irql;
    return;
  }
  Raise(thread, DISPATCH_LEVEL, oldIrql, "KeAcquireSpinLock");
  AcquireRaw(lock, thread, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
  KIRQL old = 0;
  KeAcquireSpinLock(lock, &old);
  return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql) {
  ThreadState& thread = CurrentThread();
  if (thread.irql != DISPATCH_LEVEL) {
    Report(MisuseKind::WrongIrql, "KeReleaseSpinLock called at IRQL " + std::to_string(thread.irql));
  }
  ReleaseRaw(lock, thread, "KeReleaseSpinLock");
  Lower(thread, newIrql, "KeReleaseSpinLock");
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  ThreadState& thread = CurrentThread();
  if (thread.irql != DISPATCH_LEVEL) {
    Report(MisuseKind::WrongIrql, "KeAcquireSpinLockAtDpcLevel called at IRQL " + std::to_string(thread.irql));
    return;
  }
  AcquireRaw(lock, thread, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
  ThreadState& thread = CurrentThread();
  if (thread.irql != DISPATCH_LEVEL) {
    Report(MisuseKind::WrongIrql, "KeReleaseSpinLockFromDpcLevel called at IRQL " + std::to_string(thread.irql));
  }
  ReleaseRaw(lock, thread, "KeReleaseSpinLockFromDpcLevel");
}

void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* lock, KLOCK_QUEUE_HANDLE* handle) {
  handle->Lock = lock;
  KeAcquireSpinLock(lock, &handle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* handle) { KeReleaseSpinLock(handle->Lock, handle->OldIrql); }

LONG InterlockedIncrement(LONG* value) { return std::atomic_ref<LONG>(*value).fetch_add(1) + 1; }
LONG InterlockedDecrement(LONG* value) { return std::atomic_ref<LONG>(*value).fetch_sub(1) - 1; }
LONG InterlockedExchange(LONG* target, LONG value) { return std::atomic_ref<LONG>(*target).exchange(value); }
LONG InterlockedCompareExchange(LONG* target, LONG exchange, LONG comparand) {
  std::atomic_ref<LONG>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}
LONG InterlockedExchangeAdd(LONG* target, LONG value) { return std::atomic_ref<LONG>(*target).fetch_add(value); }
LONG InterlockedRead(const LONG* value) { return std::atomic_ref<LONG>(*const_cast<LONG*>(value)).load(); }
