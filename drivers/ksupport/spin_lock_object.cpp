#include "drivers/ksupport/spin_lock_object.h"

#include "drivers/ksupport/routine_table.h"

namespace ksupport {
namespace {

void AcquireReal(SpinLockObject* object) {
  KIRQL old = 0;
  KeAcquireSpinLock(&object->lock, &old);
  object->savedIrql = old;
  object->owner = PsGetCurrentThread();
}

void ReleaseReal(SpinLockObject* object) {
  object->owner = nullptr;
  KeReleaseSpinLock(&object->lock, object->savedIrql);
}

void Nothing(SpinLockObject*) {}

const LockOperations kRealLock = {AcquireReal, ReleaseReal};
const LockOperations kNoLock = {Nothing, Nothing};

}  // namespace

void InitializeSpinLockObject(SpinLockObject* object) {
  object->operations = &kRealLock;
  KeInitializeSpinLock(&object->lock);
  object->savedIrql = PASSIVE_LEVEL;
  object->owner = nullptr;
}

void InitializeNoLock(SpinLockObject* object) {
  object->operations = &kNoLock;
  object->lock = 0;
  object->savedIrql = PASSIVE_LEVEL;
  object->owner = nullptr;
}

void AcquireLibraryLock(KSPIN_LOCK* lock, LibraryLockHandle& handle) {
  auto* acquire = RoutineAs<decltype(KeAcquireInStackQueuedSpinLock)>(Routine::KeAcquireInStackQueuedSpinLock);
  auto* release = RoutineAs<decltype(KeReleaseInStackQueuedSpinLock)>(Routine::KeReleaseInStackQueuedSpinLock);
  if (acquire != nullptr && release != nullptr) {
    acquire(lock, &handle.queue);
    return;
  }
  handle.queue.Lock = lock;
  handle.queue.OldIrql = KeAcquireSpinLockRaiseToDpc(lock);
}

void ReleaseLibraryLock(LibraryLockHandle& handle) {
  auto* acquire = RoutineAs<decltype(KeAcquireInStackQueuedSpinLock)>(Routine::KeAcquireInStackQueuedSpinLock);
  auto* release = RoutineAs<decltype(KeReleaseInStackQueuedSpinLock)>(Routine::KeReleaseInStackQueuedSpinLock);
  if (acquire != nullptr && release != nullptr) {
    release(&handle.queue);
    return;
  }
  KeReleaseSpinLock(handle.queue.Lock, handle.queue.OldIrql);
}

}  // namespace ksupport
