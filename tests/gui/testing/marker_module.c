/* A GTK module that proves it was loaded: on loading it creates the file
   that KS_MARKER_FILE names. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMarker(void) {
  const char* path = getenv("KS_MARKER_FILE");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}
