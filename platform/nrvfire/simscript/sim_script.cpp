#include "platform/nrvfire/simscript/sim_script.h"

namespace platform::nrvfire {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Word {
  std::string text;  // decoded
  bool quoted = false;
  bool isOption = false;
  std::string key;
  bool negated = false;
};

// Reads the word at `line[*at]` (not blank); false with `*error` set.
bool ReadWord(std::string_view line, std::size_t* at, Word* word, std::string* error) {
  std::size_t i = *at;
  bool inQuotes = false;
  while (i < line.size()) {
    const char c = line[i];
    if (!inQuotes) {
      if (IsBlank(c)) break;
      if (c == '"') {
        inQuotes = true;
        word->quoted = true;
        ++i;
        continue;
      }
      if (c == '=' && !word->isOption && !word->quoted) {
        std::string_view key = word->text;
        if (!key.empty() && key.front() == '!') {
          word->negated = true;
          key.remove_prefix(1);
        }
        if (key.empty()) {
          *error = "option without a key";
          return false;
        }
        for (const char k : key) {
          if (!IsKeyChar(k)) {
            *error = "option key with a character other than letters, digits and '-'";
            return false;
          }
        }
        word->isOption = true;
        word->key = std::string(key);
        word->text.clear();
        ++i;
        continue;
      }
      word->text.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inQuotes = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      word->text.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) {
      *error = "escape at the end of the line";
      return false;
    }
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case '\\': word->text.push_back('\\'); break;
      case '"': word->text.push_back('"'); break;
      case 'r': word->text.push_back('\r'); break;
      case 'n': word->text.push_back('\n'); break;
      case 't': word->text.push_back('\t'); break;
      case '0': word->text.push_back('\0'); break;
      case 'x': {
        const int high = i < line.size() ? HexValue(line[i]) : -1;
        const int low = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        if (high < 0 || low < 0) {
          *error = "\\x without two hexadecimal digits";
          return false;
        }
        word->text.push_back(static_cast<char>(high << 4 | low));
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + e;
        return false;
    }
  }
  if (inQuotes) {
    *error = "quote not closed";
    return false;
  }
  *at = i;
  return true;
}

}  // namespace

bool ParseSimScript(std::string_view text, std::vector<SimCommand>* commands, std::string* error) {
  commands->clear();
  if (text.size() > kMaxSimScriptBytes) {
    *error = "line 1: script longer than " + std::to_string(kMaxSimScriptBytes) + " bytes";
    return false;
  }
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    SimCommand command;
    command.line = number;
    std::size_t at = 0;
    std::string what;
    while (true) {
      while (at < line.size() && IsBlank(line[at])) ++at;
      if (at >= line.size() || line[at] == '#') break;
      Word word;
      if (!ReadWord(line, &at, &word, &what)) break;
      if (command.verb.empty()) {
        if (word.quoted || word.isOption || word.text.empty()) {
          what = "a line must begin with its command word";
          break;
        }
        command.verb = std::move(word.text);
      } else if (word.isOption) {
        command.options.push_back(SimOption{std::move(word.key), std::move(word.text), word.negated});
      } else {
        command.words.push_back(std::move(word.text));
      }
    }
    if (!what.empty()) {
      *error = "line " + std::to_string(number) + ": " + what;
      commands->clear();
      return false;
    }
    if (!command.verb.empty()) commands->push_back(std::move(command));
    if (end == text.size()) break;
    start = end + 1;
  }
  return true;
}

const SimOption* FindOption(const SimCommand& command, std::string_view key) {
  for (const SimOption& option : command.options) {
    if (option.key == key) return &option;
  }
  return nullptr;
}

}  // namespace platform::nrvfire
