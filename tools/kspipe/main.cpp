// kspipe: sends one request to a named pipe and prints the answer.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/kspipe/kspipe_command.h"

int main(int argc, char** argv) {
  kspipe::Io io;
  io.out = [](const std::string& text) { std::cout << text << std::flush; };
  io.err = [](const std::string& text) { std::cerr << text << std::flush; };
  io.readAll = [] { return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()); };
  return kspipe::Run(std::vector<std::string>(argv + 1, argv + argc), io);
}
