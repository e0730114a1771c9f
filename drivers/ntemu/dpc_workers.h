// The DPC queues: one worker thread per processor runs the DPCs queued to
// that processor, in order, at DISPATCH_LEVEL, as the processor would.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/ntemu/nt_types.h"

namespace ntemu {

class DpcWorkers {
 public:
  explicit DpcWorkers(ULONG processors);
  // Runs what is still queued, then stops and joins the workers.
  ~DpcWorkers();
  DpcWorkers(const DpcWorkers&) = delete;
  DpcWorkers& operator=(const DpcWorkers&) = delete;

  // False when the DPC is already queued.
  bool Insert(KDPC* dpc, ULONG processor, PVOID argument1, PVOID argument2);
  bool Remove(KDPC* dpc);
  // Returns once every DPC queued before the call has run.
  void Flush();

 private:
  void Run(ULONG processor);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::deque<KDPC*>> m_queues;
  int m_running = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace ntemu
