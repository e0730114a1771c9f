// zrk-restart-moves: run once at boot, before the services start, to carry
// out what the reset tool's file utilities could not do at once and left
// for the next restart (resettool/deferred_delete.h). What still fails stays
// listed for the boot after. It says how many were done.
#include <cstdio>

#include "resettool/deferred_delete.h"

int main() {
  const int done = resettool::ProcessPendingFileOperations();
  std::printf("zrk-restart-moves: %d done\n", done);
  return 0;
}
