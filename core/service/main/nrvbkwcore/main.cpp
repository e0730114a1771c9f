// The filtering core service program.
#include "core/service/main/core_service.h"
#include "platform/process/malloc_arenas.h"

int main() {
  // The relay's loops and the service's long-lived threads make their arenas
  // first; the decision pool's threads, made while connections arrive in a
  // burst, share them instead of keeping an arena each (about 120 KiB
  // resident per thread).
  platform::process::LimitMallocArenas(2);
  return core::service::CoreServiceProcessMain();
}
