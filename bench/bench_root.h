// A scratch root folder for a benchmark program: KINSHIELD_ROOT points at a
// fresh temporary folder before anything reads a path, and the folder is
// removed when the program ends. Declare one at namespace scope, before the
// objects that use the registry or the data folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

struct ScratchRoot {
  std::string path;
  ScratchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ksbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    setenv("KINSHIELD_ROOT", path.c_str(), 1);
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
};

}  // namespace bench
