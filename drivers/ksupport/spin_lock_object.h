// Spin-lock objects: a lock behind a table of two operations, so that a list
// can be given a real lock or one that does nothing. Also the library's own
// spin-lock pair (queued spin locks where the system has them).
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

struct SpinLockObject;
struct LockOperations {
  void (*acquire)(SpinLockObject* lock);
  void (*release)(SpinLockObject* lock);
};

struct SpinLockObject {
  const LockOperations* operations;
  KSPIN_LOCK lock;
  KIRQL savedIrql;
  PETHREAD owner;
};

// Acquire raises to DISPATCH_LEVEL and records the owner; release restores the IRQL.
void InitializeSpinLockObject(SpinLockObject* object);
// Both operations do nothing.
void InitializeNoLock(SpinLockObject* object);
inline void AcquireLock(SpinLockObject* object) { object->operations->acquire(object); }
inline void ReleaseLock(SpinLockObject* object) { object->operations->release(object); }

struct LibraryLockHandle {
  KLOCK_QUEUE_HANDLE queue;
};
void AcquireLibraryLock(KSPIN_LOCK* lock, LibraryLockHandle& handle);
void ReleaseLibraryLock(LibraryLockHandle& handle);

}  // namespace ksupport
