#include "platform/sysinfo/library_version.h"

#include <dlfcn.h>

#include <string>

namespace platform::sysinfo {

bool QueryLibraryVersion(std::string_view fileName, DLLVERSIONINFO& info) {
  info = DLLVERSIONINFO{};
  if (fileName.empty() || fileName.find('\0') != std::string_view::npos) return false;
  const std::string name(fileName);
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using GetVersion = HRESULT (*)(DLLVERSIONINFO*);
  bool ok = false;
  if (void* symbol = ::dlsym(library, "DllGetVersion")) {
    DLLVERSIONINFO record{};
    record.cbSize = sizeof record;
    if (SUCCEEDED(reinterpret_cast<GetVersion>(symbol)(&record))) {
      info = record;
      ok = true;
    }
  }
  ::dlclose(library);
  return ok;
}

}  // namespace platform::sysinfo
