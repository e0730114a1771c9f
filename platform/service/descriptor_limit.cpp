#include "platform/service/descriptor_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace platform::service {
namespace {

// What "unlimited" means for descriptors: no process may open more than
// fs.nr_open.
rlim_t NrOpen() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1048576;
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
  const rlim_t hard = limit.rlim_max == RLIM_INFINITY ? NrOpen() : limit.rlim_max;
  result.before = limit.rlim_cur;
  result.hard = hard;
  rlim_t reached = limit.rlim_cur;
  // Halves the step on each refusal, so a kernel that takes less than the
  // hard limit still gives the most it takes.
  rlim_t target = hard;
  while (target > reached) {
    rlimit wanted{target, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
      reached = target;
      break;
    }
    target = reached + (target - reached) / 2;
  }
  result.soft = reached;
  return result;
}

}  // namespace platform::service
