#include "platform/library/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/text/codec.h"

namespace fs = std::filesystem;

namespace platform::library {
namespace {

constexpr const char* kFdFolder = "/proc/self/fd/";

// The files that LoadSignedLibrary loaded, by handle: the system loader knows
// them only by their descriptor name. An entry counts only while the handle
// still carries that name, since a handle may be reused after an unload.
struct LoadedFile {
  std::string loaderName;
  fs::path path;
};
std::mutex g_loadedMutex;
std::unordered_map<HMODULE, LoadedFile> g_loaded;

const char* LoaderName(HMODULE module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  return map->l_name != nullptr ? map->l_name : "";
}

std::string ProgramPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string ModulePath(HMODULE module) {
  if (module == nullptr) return ProgramPath();
  const char* name = LoaderName(module);
  if (name == nullptr) return {};
  if (*name == '\0') return ProgramPath();  // the program itself
  {
    std::lock_guard<std::mutex> lock(g_loadedMutex);
    auto it = g_loaded.find(module);
    if (it != g_loaded.end() && it->second.loaderName == name) return it->second.path.string();
  }
  return name;
}

// A name under which the system loader opens the descriptor `fd` itself,
// never used before in this process. The loader matches a name first against
// the names of the libraries already loaded, including every name under which
// it later found one of them again; a library kept loaded from an earlier
// load through a descriptor of the same number (since closed) would be handed
// out instead of this file. So each load gets its own spelling of
// "/proc/self/fd/<n>": the load's serial number, written bit by bit as the
// path steps "./" (0) and ".//" (1), which the kernel passes over.
std::string FreshName(int fd) {
  static std::atomic<std::uint64_t> serial{0};
  std::string name = kFdFolder;
  for (std::uint64_t n = serial.fetch_add(1, std::memory_order_relaxed); n != 0; n >>= 1) {
    name += (n & 1) != 0 ? ".//" : "./";
  }
  return name + std::to_string(fd);
}

}  // namespace

std::wstring ModuleFileName(HMODULE module) { return text::Utf8ToWide(ModulePath(module)); }

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return nullptr;
  }
  const bool program = map->l_name == nullptr || map->l_name[0] == '\0';
  void* handle = dlopen(program ? nullptr : map->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  dlclose(handle);  // the module holds the address, so it stays loaded
  return static_cast<HMODULE>(handle);
}

HMODULE LoadSignedLibrary(const platform::signing::SignedFile& file, DWORD* error, std::string* detail) {
  if (!file.is_open()) {
    *error = ERROR_INVALID_HANDLE;
    if (detail != nullptr) *detail = "no file open";
    return nullptr;
  }
  const std::string name = FreshName(file.fd());
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* why = handle == nullptr ? dlerror() : nullptr;
  if (handle == nullptr) {
    *error = ERROR_MOD_NOT_FOUND;
    if (detail != nullptr) *detail = why != nullptr ? why : "the library could not be loaded";
    return nullptr;
  }
  auto* module = static_cast<HMODULE>(handle);
  const char* loaderName = LoaderName(module);
  std::error_code ec;
  fs::path path = fs::absolute(file.path(), ec);
  if (ec) path = file.path();
  {
    std::lock_guard<std::mutex> lock(g_loadedMutex);
    g_loaded[module] = LoadedFile{loaderName != nullptr ? loaderName : name, path.lexically_normal()};
  }
  *error = ERROR_SUCCESS;
  return module;
}

}  // namespace platform::library

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  void* symbol = dlsym(module, name);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FALSE;
  return dlclose(module) == 0 ? TRUE : FALSE;
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::wstring path = platform::library::ModuleFileName(module);
  if (path.empty()) {
    buffer[0] = L'\0';
    return 0;
  }
  if (path.size() < size) {
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
  }
  std::copy(path.begin(), path.begin() + (size - 1), buffer);
  buffer[size - 1] = L'\0';
  return size;
}

HMODULE GetModuleHandleW(const wchar_t* name) {
  const std::string file = name != nullptr ? platform::text::WideToUtf8(name) : std::string();
  void* handle = dlopen(name != nullptr ? file.c_str() : nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  dlclose(handle);  // a handle without a reference, as Windows gives it
  return static_cast<HMODULE>(handle);
}
