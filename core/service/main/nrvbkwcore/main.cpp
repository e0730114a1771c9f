// The filtering core service program.
#include "core/service/main/core_service.h"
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
  return core::service::CoreServiceProcessMain();
}
