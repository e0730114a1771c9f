#include "drivers/ntemu/dpc_workers.h"

#include <algorithm>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

namespace ntemu {

DpcWorkers::DpcWorkers(ULONG processors) : m_queues(processors) {
  for (ULONG i = 0; i < processors; ++i) m_threads.emplace_back([this, i] { Run(i); });
}

DpcWorkers::~DpcWorkers() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  for (auto& thread : m_threads) thread.join();
}

bool DpcWorkers::Insert(KDPC* dpc, ULONG processor, PVOID argument1, PVOID argument2) {
  {
    std::lock_guard lock(m_mutex);
    if (dpc->DpcData != 0) return false;
    dpc->DpcData = 1;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    m_queues[processor % m_queues.size()].push_back(dpc);
  }
  m_changed.notify_all();
  return true;
}

bool DpcWorkers::Remove(KDPC* dpc) {
  std::lock_guard lock(m_mutex);
  if (dpc->DpcData == 0) return false;
  for (auto& queue : m_queues) {
    auto it = std::find(queue.begin(), queue.end(), dpc);
    if (it != queue.end()) {
      queue.erase(it);
      dpc->DpcData = 0;
      m_changed.notify_all();
      return true;
    }
  }
  return false;
}

void DpcWorkers::Flush() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] {
    if (m_running != 0) return false;
    for (const auto& queue : m_queues) {
      if (!queue.empty()) return false;
    }
    return true;
  });
}

void DpcWorkers::Run(ULONG processor) {
  ThreadState& thread = CurrentThread();
  BindThread(thread, processor, true);
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_stopping || !m_queues[processor].empty(); });
    if (m_queues[processor].empty()) return;  // stopping, and nothing left to run
    KDPC* dpc = m_queues[processor].front();
    m_queues[processor].pop_front();
    dpc->DpcData = 0;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    ++m_running;
    lock.unlock();
    routine(dpc, context, argument1, argument2);
    CheckThreadClean(thread, "DPC routine");
    lock.lock();
    --m_running;
    m_changed.notify_all();
  }
}

}  // namespace ntemu

using namespace ntemu;

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  *dpc = KDPC{routine, context, nullptr, nullptr, -1, 0};
}

void KeSetTargetProcessorDpc(KDPC* dpc, CCHAR number) {
  ULONG index = static_cast<UCHAR>(number);
  if (index >= Kernel().config().processorCount) {
    Report(MisuseKind::BadArgument, "KeSetTargetProcessorDpc given processor " + std::to_string(index));
    return;
  }
  dpc->TargetProcessor = static_cast<LONG>(index);
}

NTSTATUS KeSetTargetProcessorDpcEx(KDPC* dpc, PROCESSOR_NUMBER* number) {
  if (number == nullptr || number->Group != 0 || number->Number >= Kernel().config().processorCount) {
    return STATUS_INVALID_PARAMETER;
  }
  dpc->TargetProcessor = number->Number;
  return STATUS_SUCCESS;
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID argument1, PVOID argument2) {
  if (dpc == nullptr || dpc->DeferredRoutine == nullptr) {
    Report(MisuseKind::BadArgument, "KeInsertQueueDpc given a DPC that was not initialised");
    return kFalse;
  }
  ULONG processor =
      dpc->TargetProcessor >= 0 ? static_cast<ULONG>(dpc->TargetProcessor) : CurrentProcessor(CurrentThread());
  return Kernel().state().dpcs->Insert(dpc, processor, argument1, argument2) ? kTrue : kFalse;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) { return Kernel().state().dpcs->Remove(dpc) ? kTrue : kFalse; }

void KeFlushQueuedDpcs() {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs")) return;
  Kernel().state().dpcs->Flush();
}
