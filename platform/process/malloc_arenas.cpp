#include "platform/process/malloc_arenas.h"

#include <malloc.h>
#include <unistd.h>

namespace platform::process {

void LimitMallocArenas(int perProcessor) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const long arenas = (processors > 0 ? processors : 1) * (perProcessor > 0 ? perProcessor : 1);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas < 2 ? 2 : arenas));
}

}  // namespace platform::process
