#include "platform/ui/gtk/module_gate.h"

#include <dlfcn.h>
#include <gmodule.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace platform::ui {
namespace {

bool OnlyRootWrites(const struct stat& info) {
  if (info.st_uid != 0) return false;
  if ((info.st_mode & S_IWOTH) != 0) return false;
  return (info.st_mode & S_IWGRP) == 0 || info.st_gid == 0;
}

using ModuleOpen = GModule* (*)(const gchar*, GModuleFlags);

ModuleOpen NextModuleOpen() {
  static const ModuleOpen next = reinterpret_cast<ModuleOpen>(dlsym(RTLD_NEXT, "g_module_open"));
  return next;
}

// The resolved path of a file only root can change; empty otherwise. The
// caller opens this path, never the one it was given: a link on the way
// may change after the check, the resolved folders cannot.
std::filesystem::path ResolveTrustedModule(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error || !resolved.is_absolute()) return {};
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !OnlyRootWrites(info)) return {};
  // The folders from the file's own up to "/": whoever may write one may
  // put another file in the file's place.
  for (std::filesystem::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !OnlyRootWrites(info)) return {};
    if (folder == folder.root_path()) return resolved;
  }
}

}  // namespace

bool IsTrustedModuleFile(const std::filesystem::path& path) { return !ResolveTrustedModule(path).empty(); }

bool ModuleGateActive() {
  return reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, "g_module_open")) == reinterpret_cast<void*>(&g_module_open);
}

}  // namespace platform::ui

// Takes the place of GModule's own for the whole process (the program
// exports it, so the libraries' calls bind here first).
extern "C" GModule* g_module_open(const gchar* fileName, GModuleFlags flags) {
  const platform::ui::ModuleOpen next = platform::ui::NextModuleOpen();
  if (next == nullptr) return nullptr;
  // The program itself.
  if (fileName == nullptr) return next(nullptr, flags);
  const std::filesystem::path resolved = platform::ui::ResolveTrustedModule(fileName);
  if (resolved.empty()) {
    std::fprintf(stderr, "module \"%s\" refused: not a file only root can change\n", fileName);
    return nullptr;
  }
  return next(resolved.c_str(), flags);
}
