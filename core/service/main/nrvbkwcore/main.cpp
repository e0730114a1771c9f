// The filtering core service program.
#include <cstdlib>

#include "core/service/main/core_service.h"
#include "platform/base/stage_times.h"
#include "platform/process/malloc_arenas.h"

int main(int /*argc*/, char** argv) {
  // A relay loop that goes quiet after a burst gives malloc's free pages
  // back; glibc's thread cache and its raised thresholds would keep most of
  // them resident (see malloc_arenas.h).
  platform::process::RunWithoutMallocThreadCache(argv);
  platform::process::FixMallocThresholds();
  // The relay's loops and the service's long-lived threads make their arenas
  // first; the decision pool's threads, made while connections arrive in a
  // burst, share them instead of keeping an arena each (about 120 KiB
  // resident per thread).
  platform::process::LimitMallocArenas(2);
  // A measuring aid (bench/side_by_side.sh): how long requests spend in each
  // stage of the road, written to this file every second and at exit.
  if (const char* file = std::getenv("KS_STAGE_TIMES"); file != nullptr && *file != '\0') {
    platform::StageTimes::Install(file);
  }
  return core::service::CoreServiceProcessMain();
}
