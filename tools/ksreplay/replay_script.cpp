#include "tools/ksreplay/replay_script.h"

#include <charconv>
#include <sstream>

#include "platform/text/codec.h"

namespace ksreplay {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The next blank-separated word; `rest` keeps what follows.
std::string_view NextWord(std::string_view& rest) {
  rest = Trim(rest);
  const std::size_t end = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseEndpoint(std::string_view text, std::wstring& address, std::uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  address = platform::text::Utf8ToWide(std::string(text.substr(0, colon)));
  return ParseNumber(text.substr(colon + 1), port);
}

}  // namespace

bool ParseScript(std::string_view text, std::vector<Step>& steps, std::vector<ParseError>& errors) {
  const std::size_t errorsBefore = errors.size();
  int lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view rest = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (rest.empty() || rest.front() == '#') continue;

    auto fail = [&](const std::string& message) { errors.push_back({lineNumber, message}); };
    Step step;
    step.line = lineNumber;
    const std::string_view verb = NextWord(rest);
    if (verb == "connect" || verb == "accept") {
      step.kind = verb == "connect" ? StepKind::Connect : StepKind::Accept;
      if (!ParseNumber(NextWord(rest), step.id)) {
        fail("bad connection id");
        continue;
      }
      if (!ParseEndpoint(NextWord(rest), step.address, step.port)) {
        fail("expected <address>:<port>");
        continue;
      }
      if (!ParseNumber(NextWord(rest), step.pid)) {
        fail("bad process id");
        continue;
      }
      step.program = platform::text::Utf8ToWide(std::string(Trim(rest)));
    } else if (verb == "redirect" || verb == "close") {
      step.kind = verb == "redirect" ? StepKind::Redirect : StepKind::Close;
      if (!ParseNumber(NextWord(rest), step.id) || !Trim(rest).empty()) {
        fail("expected a connection id");
        continue;
      }
    } else if (verb == "out" || verb == "in") {
      step.kind = verb == "out" ? StepKind::Out : StepKind::In;
      if (!ParseNumber(NextWord(rest), step.id)) {
        fail("bad connection id");
        continue;
      }
      step.file = std::string(Trim(rest));
      if (step.file.empty()) {
        fail("expected a file");
        continue;
      }
    } else if (verb == "refresh") {
      step.kind = StepKind::Refresh;
      if (!Trim(rest).empty()) {
        fail("refresh takes nothing");
        continue;
      }
    } else if (verb == "flags") {
      step.kind = StepKind::Flags;
      std::string_view word = NextWord(rest);
      if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
      if (!ParseNumber(word, step.flags, 16) || !Trim(rest).empty()) {
        fail("expected a hexadecimal word");
        continue;
      }
    } else if (verb == "certname") {
      step.kind = StepKind::CertName;
      step.address = platform::text::Utf8ToWide(std::string(NextWord(rest)));
      step.name = platform::text::Utf8ToWide(std::string(Trim(rest)));
      if (step.address.empty() || step.name.empty()) {
        fail("expected <address> <name>");
        continue;
      }
    } else if (verb == "set") {
      step.kind = StepKind::Set;
      step.setting = std::string(NextWord(rest));
      step.value = std::string(Trim(rest));
      if (step.setting != "locale" && step.setting != "affid" && step.setting != "redirecturl") {
        fail("expected set locale|affid|redirecturl <value>");
        continue;
      }
    } else {
      fail("unknown step \"" + std::string(verb) + "\"");
      continue;
    }
    steps.push_back(std::move(step));
  }
  return errors.size() == errorsBefore;
}

}  // namespace ksreplay
