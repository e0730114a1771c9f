// The engine simulator's script reader: any bytes either parse into
// commands whose lines rise and whose verbs are plain words, or are refused
// with a message naming a line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nrvfire/simscript/sim_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::nrvfire::SimCommand> commands;
  std::string error;
  if (!platform::nrvfire::ParseSimScript(text, &commands, &error)) {
    if (!commands.empty() || error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  int line = 0;
  std::size_t decoded = 0;
  for (const auto& command : commands) {
    if (command.line <= line || command.verb.empty()) std::abort();
    line = command.line;
    decoded += command.verb.size();
    for (const auto& word : command.words) decoded += word.size();
    for (const auto& option : command.options) {
      if (option.key.empty()) std::abort();
      decoded += option.key.size() + option.value.size();
    }
  }
  // Escapes only ever shorten the text.
  if (decoded > size) std::abort();
  return 0;
}
