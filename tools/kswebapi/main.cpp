#include <iostream>
#include <string>
#include <vector>

#include "tools/kswebapi/kswebapi_command.h"

int main(int argc, char** argv) {
  return tools::kswebapi::RunKsWebApi(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
