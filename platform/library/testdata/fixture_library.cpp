// A stand-in for one of the security platform's libraries. Its entry point
// answers "Fixture" with a FixtureObject, "Is:<name>" with the object when
// <name> is this fixture's name (so that a caller learns which library
// answered without touching the object after an unload), "Fail:<number>"
// with that number, and anything else with E_NOINTERFACE. Loading and unloading leave marker
// files, so that a test sees whether the library's code ever ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/library/testdata/fixture_object.h"

namespace {

int Answer() { return 42; }

[[maybe_unused]] FixtureObject g_object{FIXTURE_NAME, Answer};

void Mark(const char* suffix) {
  const char* dir = std::getenv(kFixtureMarkerVariable);
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/" + FIXTURE_NAME + suffix;
  // Made and closed at once: only its being there counts.
  platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)).Reset();
}

__attribute__((constructor)) void Loaded() { Mark(".ran"); }
__attribute__((destructor)) void Unloaded() { Mark(".unloaded"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* FixtureIdentity() { return FIXTURE_NAME; }

#ifndef FIXTURE_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) std::int32_t NotComDllGetInterface(const char* name,
                                                                                    void** out) {
  if (std::strcmp(name, "Fixture") == 0) {
    *out = &g_object;
    return 0;
  }
  if (std::strncmp(name, "Is:", 3) == 0 && std::strcmp(name + 3, FIXTURE_NAME) == 0) {
    *out = &g_object;
    return 0;
  }
  if (std::strncmp(name, "Fail:", 5) == 0) {
    return static_cast<std::int32_t>(std::strtoul(name + 5, nullptr, 0));
  }
  return static_cast<std::int32_t>(0x80004002u);
}
#endif
