// Where the fake configuration server keeps its settings, and how a test
// reads and seeds them (see fake_config_server.cpp for the names).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/folders/known_folders.h"

namespace resettool::testing_fake {

inline std::filesystem::path StateFile() {
  return platform::folders::UnderRoot("/var/lib/zrkfake/state.txt");
}

inline void WriteState(const std::map<std::string, std::string>& values) {
  std::filesystem::create_directories(StateFile().parent_path());
  std::ofstream out(StateFile(), std::ios::trunc);
  for (const auto& [key, value] : values) out << key << "=" << value << "\n";
}

inline std::map<std::string, std::string> ReadState() {
  std::map<std::string, std::string> values;
  std::ifstream in(StateFile());
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace resettool::testing_fake
