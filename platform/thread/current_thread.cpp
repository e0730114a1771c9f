#include "platform/thread/current_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

DWORD GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
  return id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

ULONGLONG GetCurrentThreadCpuTimeUs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000u;
}

bool GetCurrentThreadStack(std::uintptr_t* low, std::uintptr_t* high) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return false;
  *low = reinterpret_cast<std::uintptr_t>(base);
  *high = *low + size;
  return true;
}

}  // namespace platform
