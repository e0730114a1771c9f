/* The load probe of the diagnostics tool: started with a library preloaded,
 * it ends with 0 only when that library (its one argument) was loaded into
 * it. Plain C without the sanitizers, whose runtime would have to be loaded
 * before the library under test. */
#define _GNU_SOURCE
#include <dlfcn.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != 0 ? 0 : 1;
}
