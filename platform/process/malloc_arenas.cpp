#include "platform/process/malloc_arenas.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform::process {
namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kThreadCacheSetting[] = "glibc.malloc.tcache_count";
// Set only between the two runs: "-" when GLIBC_TUNABLES was unset, else
// "=" followed by its value.
constexpr char kSavedTunables[] = "KS_SAVED_GLIBC_TUNABLES";
constexpr int kThreshold = 128 * 1024;

}  // namespace

void LimitMallocArenas(int perProcessor) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const long arenas = (processors > 0 ? processors : 1) * (perProcessor > 0 ? perProcessor : 1);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas < 2 ? 2 : arenas));
}

void FixMallocThresholds() {
  // Setting either one turns glibc's adjustment of both off.
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
}

std::optional<std::string> TunablesWithoutThreadCache(const char* current) {
  const std::string off = std::string(kThreadCacheSetting) + "=0";
  if (current == nullptr || *current == '\0') return off;
  const std::string_view value(current);
  // Settings are name=value pairs separated by colons.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view item = value.substr(start, end - start);
    if (item.substr(0, item.find('=')) == kThreadCacheSetting) return std::nullopt;
    start = end + 1;
  }
  return std::string(value) + ":" + off;
}

void RunWithoutMallocThreadCache(char** argv) {
  if (const char* saved = std::getenv(kSavedTunables)) {
    if (saved[0] == '=') {
      setenv(kTunables, saved + 1, 1);
    } else {
      unsetenv(kTunables);
    }
    unsetenv(kSavedTunables);
    return;
  }
  if (argv == nullptr || argv[0] == nullptr) return;
  // By its own path, not /proc/self/exe, which would name the process "exe".
  // A program file replaced or removed since the start cannot be run again.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  const char* current = std::getenv(kTunables);
  const std::optional<std::string> tunables = TunablesWithoutThreadCache(current);
  if (!tunables) return;
  const std::string saved = current == nullptr ? std::string("-") : std::string("=") + current;
  setenv(kSavedTunables, saved.c_str(), 1);
  setenv(kTunables, tunables->c_str(), 1);
  execv(self, argv);
  // Not run again: go on with the cache as it is.
  if (current == nullptr) {
    unsetenv(kTunables);
  } else {
    setenv(kTunables, saved.c_str() + 1, 1);
  }
  unsetenv(kSavedTunables);
}

void GiveBackFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace platform::process
