#include "drivers/ksupport/per_processor_counter.h"

#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/processors.h"

namespace ksupport {

void PerProcessorCounter::Initialize(PerProcessorLock* lock, LONG initial, LONG base) {
  m_lock = lock;
  m_elements = nullptr;
  m_count = 0;
  ULONG processors = MaximumProcessorCount();
  if (processors > 1 && lock->HasSlots()) {
    m_elements = static_cast<LONG*>(
        ExAllocatePoolWithTag(NonPagedType(), (processors + 1) * sizeof(LONG), kTagCounters));
  }
  if (m_elements == nullptr) {
    m_base = initial;
    return;
  }
  m_count = processors + 1;
  m_base = base;
  m_elements[0] = initial - base;
  for (ULONG i = 1; i < m_count; ++i) m_elements[i] = 0;
}

void PerProcessorCounter::Free() {
  if (m_elements != nullptr) ExFreePoolWithTag(m_elements, kTagCounters);
  m_elements = nullptr;
  m_count = 0;
}

void PerProcessorCounter::AddOnProcessor(ULONG index) {
  if (m_elements == nullptr) {
    InterlockedIncrement(&m_base);
    return;
  }
  ++m_elements[1 + index % (m_count - 1)];
}

void PerProcessorCounter::SubtractOnProcessor(ULONG index) {
  if (m_elements == nullptr) {
    InterlockedDecrement(&m_base);
    return;
  }
  --m_elements[1 + index % (m_count - 1)];
}

void PerProcessorCounter::AddToBase() {
  if (m_elements == nullptr) {
    InterlockedIncrement(&m_base);
    return;
  }
  if (m_base == 2147483647) KeBugCheck(0);
  ++m_base;
}

LONG PerProcessorCounter::SubtractFromBase() {
  if (m_elements == nullptr) return InterlockedDecrement(&m_base);
  m_lock->AcquireExclusive();
  --m_base;
  LONG total = m_base;
  for (ULONG i = 0; i < m_count; ++i) total += m_elements[i];
  m_lock->ReleaseExclusive();
  return total;
}

LONG PerProcessorCounter::Total() {
  if (m_elements == nullptr) return InterlockedRead(&m_base);
  m_lock->AcquireExclusive();
  LONG total = m_base;
  for (ULONG i = 0; i < m_count; ++i) total += m_elements[i];
  m_lock->ReleaseExclusive();
  return total;
}

}  // namespace ksupport
