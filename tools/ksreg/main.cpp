// ksreg: reads and changes the registry from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "platform/text/codec.h"
#include "tools/ksreg/ksreg_commands.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::text::Utf8ToWide(argv[i]));
  ksreg::Io io;
  io.out = [](const std::wstring& text) {
    std::cout << platform::text::WideToUtf8(text) << std::flush;
  };
  io.err = [](const std::wstring& text) {
    std::cerr << platform::text::WideToUtf8(text) << std::flush;
  };
  io.confirm = [](const std::wstring& question) {
    std::cout << platform::text::WideToUtf8(question) << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      std::cout << "\n";
      return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
  };
  return ksreg::Run(args, io);
}
