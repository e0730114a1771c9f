// A reference counter split per processor: each processor changes its own
// element under its slot of the PerProcessorLock, and the total is read
// under the exclusive lock. Without an array (one processor, or no memory)
// the base alone counts, with interlocked operations.
#pragma once

#include "drivers/ksupport/per_processor_lock.h"

namespace ksupport {

class PerProcessorCounter {
 public:
  void Initialize(PerProcessorLock* lock, LONG initial, LONG base);
  void Free();

  // Caller holds the lock shared on processor `index` (AcquireShared's result).
  void AddOnProcessor(ULONG index);
  void SubtractOnProcessor(ULONG index);
  // With an array the caller holds the lock exclusively.
  void AddToBase();
  // Takes the lock exclusively itself; returns the new total.
  LONG SubtractFromBase();
  // Takes the lock exclusively itself.
  LONG Total();

 private:
  PerProcessorLock* m_lock = nullptr;
  LONG m_base = 0;
  LONG* m_elements = nullptr;  // processors + 1, tag "nrvO"
  ULONG m_count = 0;
};

}  // namespace ksupport
