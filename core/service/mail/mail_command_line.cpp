#include "core/service/mail/mail_command_line.h"

namespace core::service::mail {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsMailBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsMailBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

std::string WithCrLf(std::string_view line) {
  std::string out(WithoutLineEnd(line));
  out += "\r\n";
  return out;
}

MailCommandLine SplitCommandLine(std::string_view line) {
  MailCommandLine split;
  const std::string_view text = WithoutLineEnd(line);
  split.readable = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      split.readable = false;
      break;
    }
  }
  const std::string_view trimmed = TrimBlanks(text);
  std::size_t end = 0;
  while (end < trimmed.size() && !IsMailBlank(trimmed[end])) ++end;
  split.verb.assign(trimmed.substr(0, end));
  for (char& c : split.verb) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  split.argument.assign(TrimBlanks(trimmed.substr(end)));
  return split;
}

}  // namespace core::service::mail
