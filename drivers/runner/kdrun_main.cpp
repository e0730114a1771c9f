// kdrun: loads a driver into the emulated kernel and drives it from a script
// (see script_runner.h). The emulated machine's registry lives under
// KINSHIELD_ROOT, or under a scratch folder made for the run and removed
// after it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "drivers/runner/script_runner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kdrun <script file | ->\n");
    return 2;
  }
  std::filesystem::path scratch;
  const char* root = std::getenv("KINSHIELD_ROOT");
  if (root == nullptr || *root == '\0') {
    std::random_device random;
    std::error_code error;
    scratch = std::filesystem::temp_directory_path(error) / ("kdrun-" + std::to_string(random()));
    if (error || !std::filesystem::create_directories(scratch, error)) {
      std::fprintf(stderr, "kdrun: cannot make a scratch folder\n");
      return 2;
    }
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all, error);
    setenv("KINSHIELD_ROOT", scratch.c_str(), 1);
  }
  int result = 0;
  if (std::string(argv[1]) == "-") {
    result = driverrunner::RunScript(std::cin, std::cout);
  } else {
    std::ifstream script(argv[1]);
    if (!script) {
      std::fprintf(stderr, "kdrun: cannot read %s\n", argv[1]);
      result = 2;
    } else {
      result = driverrunner::RunScript(script, std::cout);
    }
  }
  if (!scratch.empty()) {
    std::error_code error;
    std::filesystem::remove_all(scratch, error);
  }
  return result;
}
