#include <iostream>
#include <string>
#include <vector>

#include "tools/kssettings/kssettings_command.h"

int main(int argc, char** argv) {
  return tools::kssettings::RunKsSettings(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
