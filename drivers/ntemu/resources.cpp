// Executive resources and critical regions. A resource may be taken again by
// its exclusive owner, and shared by many; it is taken only inside a critical
// region at most at APC_LEVEL, as the kernel requires.
#include <thread>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

namespace {

ResourceState* StateOf(ERESOURCE* resource, const char* call) {
  if (resource == nullptr || resource->Opaque == nullptr) {
    Report(MisuseKind::ResourceMisuse, std::string(call) + " given a resource that was not initialised");
    return nullptr;
  }
  return static_cast<ResourceState*>(resource->Opaque);
}

bool CheckAcquireContext(const ThreadState& thread, const char* call) {
  if (!CheckIrqlAtMost(APC_LEVEL, call)) return false;
  if (thread.criticalRegion == 0 && thread.irql < APC_LEVEL) {
    Report(MisuseKind::ResourceMisuse, std::string(call) + " called outside a critical region");
  }
  return true;
}

}  // namespace

void KeEnterCriticalRegion() { ++CurrentThread().criticalRegion; }

void KeLeaveCriticalRegion() {
  ThreadState& thread = CurrentThread();
  if (thread.criticalRegion == 0) {
    Report(MisuseKind::ResourceMisuse, "KeLeaveCriticalRegion without KeEnterCriticalRegion");
    return;
  }
  --thread.criticalRegion;
}

NTSTATUS ExInitializeResourceLite(ERESOURCE* resource) {
  resource->Opaque = new ResourceState;
  Kernel().state().liveResources.fetch_add(1);
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(ERESOURCE* resource) {
  ResourceState* state = StateOf(resource, "ExDeleteResourceLite");
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard lock(state->mutex);
    if (state->exclusiveCount != 0 || !state->shared.empty()) {
      Report(MisuseKind::ResourceMisuse, "ExDeleteResourceLite deletes a resource that is held");
    }
  }
  delete state;
  resource->Opaque = nullptr;
  Kernel().state().liveResources.fetch_sub(1);
  return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* resource, BOOLEAN wait) {
  ThreadState& thread = CurrentThread();
  ResourceState* state = StateOf(resource, "ExAcquireResourceExclusiveLite");
  if (state == nullptr || !CheckAcquireContext(thread, "ExAcquireResourceExclusiveLite")) return kFalse;
  std::unique_lock lock(state->mutex);
  if (state->exclusiveOwner == &thread) {
    ++state->exclusiveCount;
    return kTrue;
  }
  if (state->shared.count(&thread) != 0) {
    // Waiting for itself to let go of its shared hold: a deadlock in the kernel.
    Report(MisuseKind::ResourceMisuse, "ExAcquireResourceExclusiveLite by a thread that holds it shared");
    return kFalse;
  }
  auto free = [&] { return state->exclusiveCount == 0 && state->shared.empty(); };
  if (!free()) {
    if (!wait) return kFalse;
    state->changed.wait(lock, free);
  }
  state->exclusiveOwner = &thread;
  state->exclusiveCount = 1;
  return kTrue;
}

BOOLEAN ExAcquireResourceSharedLite(ERESOURCE* resource, BOOLEAN wait) {
  ThreadState& thread = CurrentThread();
  ResourceState* state = StateOf(resource, "ExAcquireResourceSharedLite");
  if (state == nullptr || !CheckAcquireContext(thread, "ExAcquireResourceSharedLite")) return kFalse;
  std::unique_lock lock(state->mutex);
  if (state->exclusiveOwner == &thread) {
    ++state->exclusiveCount;
    return kTrue;
  }
  auto it = state->shared.find(&thread);
  if (it != state->shared.end()) {
    ++it->second;
    return kTrue;
  }
  if (state->exclusiveCount != 0) {
    if (!wait) return kFalse;
    state->changed.wait(lock, [&] { return state->exclusiveCount == 0; });
  }
  state->shared[&thread] = 1;
  return kTrue;
}

void ExReleaseResourceLite(ERESOURCE* resource) {
  ThreadState& thread = CurrentThread();
  ResourceState* state = StateOf(resource, "ExReleaseResourceLite");
  if (state == nullptr || !CheckIrqlAtMost(DISPATCH_LEVEL, "ExReleaseResourceLite")) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->exclusiveOwner == &thread) {
      if (--state->exclusiveCount == 0) state->exclusiveOwner = nullptr;
    } else if (auto it = state->shared.find(&thread); it != state->shared.end()) {
      if (--it->second == 0) state->shared.erase(it);
    } else {
      Report(MisuseKind::ResourceMisuse, "ExReleaseResourceLite by a thread that does not hold the resource");
      return;
    }
  }
  state->changed.notify_all();
}

void ExInitializeFastMutex(FAST_MUTEX* mutex) {
  std::atomic_ref<LONG>(mutex->Owned).store(0);
  mutex->OldIrql = PASSIVE_LEVEL;
  mutex->Owner = nullptr;
}

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
  ThreadState& thread = CurrentThread();
  if (!CheckIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex")) return;
  if (std::atomic_ref<PVOID>(mutex->Owner).load() == static_cast<PVOID>(&thread)) {
    Report(MisuseKind::ResourceMisuse, "ExAcquireFastMutex by the thread that holds it");
    return;
  }
  KIRQL old = thread.irql;
  thread.irql = APC_LEVEL;
  LONG expected = 0;
  while (!std::atomic_ref<LONG>(mutex->Owned).compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
  mutex->OldIrql = old;
  std::atomic_ref<PVOID>(mutex->Owner).store(static_cast<PVOID>(&thread));
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
  ThreadState& thread = CurrentThread();
  if (std::atomic_ref<PVOID>(mutex->Owner).load() != static_cast<PVOID>(&thread)) {
    Report(MisuseKind::ResourceMisuse, "ExReleaseFastMutex by a thread that does not hold it");
    return;
  }
  KIRQL old = mutex->OldIrql;
  std::atomic_ref<PVOID>(mutex->Owner).store(nullptr);
  std::atomic_ref<LONG>(mutex->Owned).store(0, std::memory_order_release);
  thread.irql = old;
}
