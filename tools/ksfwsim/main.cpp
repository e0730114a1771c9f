// ksfwsim: runs a firewall-engine simulator script (the commands are listed
// in platform/nrvfire/engine/testing/sim_script_runner.h) on an engine of its own,
// with a stub plug-in and made-up processes; needs no sockets and no
// privileges.
//
//   ksfwsim [--wait-ms <n>] <script file | ->
//
// Exit status: 0 when the script ran and its expectations held, 1 when a
// line could not be carried out or an expectation failed, 2 for a usage
// error or a script that does not parse.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/nrvfire/engine/testing/sim_script_runner.h"
#include "platform/nrvfire/simscript/sim_script.h"

namespace {

int Usage() {
  std::cerr << "usage: ksfwsim [--wait-ms <n>] <script file | ->\n";
  return 2;
}

// At most one byte past the limit, so that a longer script is refused
// without reading all of it.
bool ReadScript(std::istream& in, std::string* text) {
  text->clear();
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text->append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text->size() > platform::nrvfire::kMaxSimScriptBytes) return true;
  }
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  platform::nrvfire::SimRunOptions options;
  std::string_view path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--wait-ms" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      unsigned ms = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (error != std::errc() || end != value.data() + value.size() || ms == 0 || ms > 600000) return Usage();
      options.decisionWait = std::chrono::milliseconds(ms);
    } else if (path.empty() && (arg == "-" || (!arg.empty() && arg.front() != '-'))) {
      path = arg;
    } else {
      return Usage();
    }
  }
  if (path.empty()) return Usage();

  std::string text;
  bool read = false;
  if (path == "-") {
    read = ReadScript(std::cin, &text);
  } else {
    std::ifstream file{std::string(path), std::ios::binary};
    read = file && ReadScript(file, &text);
  }
  if (!read) {
    std::cerr << "ksfwsim: cannot read " << path << "\n";
    return 2;
  }
  std::vector<platform::nrvfire::SimCommand> commands;
  std::string error;
  if (!platform::nrvfire::ParseSimScript(text, &commands, &error)) {
    std::cerr << "ksfwsim: " << error << "\n";
    return 2;
  }
  const bool ok = platform::nrvfire::RunSimScript(commands, options,
                                                  [](const std::string& line) { std::cout << line << "\n"; });
  std::cout << std::flush;
  return ok ? 0 : 1;
}
