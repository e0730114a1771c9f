#include "core/service/mail/mail_address.h"

#include <cstring>

namespace core::service::mail {
namespace {

bool IsHigh(unsigned char c) { return c >= 0x80; }
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsLocalChar(unsigned char c) {
  return IsAlnum(c) || IsHigh(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~.", c) != nullptr);
}

bool IsDomainChar(unsigned char c) { return IsAlnum(c) || IsHigh(c) || c == '-' || c == '_' || c == '.'; }

bool IsLiteralChar(unsigned char c) { return IsAlnum(c) || c == '.' || c == ':' || c == '-'; }

template <typename Pred>
bool All(std::string_view text, Pred pred) {
  for (const char c : text) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Skips a comment that starts at `at` ("(" ... ")", nested, "\" escapes);
// false when it does not end.
bool SkipComment(std::string_view text, std::size_t& at) {
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '\\') {
      if (at >= text.size()) return false;
      ++at;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

// Skips a quoted string that starts at `at`; false when it does not end.
bool SkipQuoted(std::string_view text, std::size_t& at) {
  ++at;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '\\') {
      if (at >= text.size()) return false;
      ++at;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

bool EndsBareRun(char c) { return IsBlank(c) || std::strchr("(\"<>,;", c) != nullptr; }

}  // namespace

bool IsPlainAddress(std::string_view address) {
  if (address.empty()) return false;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return All(address, IsLocalChar);
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || domain.empty() || !All(local, IsLocalChar)) return false;
  if (domain.front() == '[') {
    return domain.size() > 2 && domain.back() == ']' && All(domain.substr(1, domain.size() - 2), IsLiteralChar);
  }
  return All(domain, IsDomainChar);
}

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::optional<std::string> SenderFromHeaderValue(std::string_view value) {
  std::optional<std::string_view> angle;
  std::string_view bare;  // the one bare run, when hasBare
  bool hasBare = false;
  std::size_t words = 0;  // display-name words (atoms and quoted strings), the bare run included
  std::size_t at = 0;
  while (at < value.size()) {
    const char c = value[at];
    if (IsBlank(c)) {
      ++at;
      continue;
    }
    if (c == '(') {
      if (!SkipComment(value, at)) return std::nullopt;
      continue;
    }
    // Nothing may follow the address but comments.
    if (angle) return std::nullopt;
    if (c == '"') {
      if (!SkipQuoted(value, at)) return std::nullopt;
      ++words;
      hasBare = false;
      continue;
    }
    if (c == '<') {
      const std::size_t close = value.find('>', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      angle = value.substr(at + 1, close - at - 1);
      at = close + 1;
      continue;
    }
    if (std::strchr(">,;", c) != nullptr) return std::nullopt;  // a list, a group's end, a stray bracket
    const std::size_t start = at;
    while (at < value.size() && !EndsBareRun(value[at])) ++at;
    const std::string_view run = value.substr(start, at - start);
    // A group ("Friends: a@b, c@d;") names no single sender.
    if (run.find(':') != std::string_view::npos && run.find('[') == std::string_view::npos) return std::nullopt;
    hasBare = ++words == 1;
    if (hasBare) bare = run;
  }
  // A sender names its domain: a word alone is a name, not an address.
  const auto sender = [](std::string_view address) -> std::optional<std::string> {
    if (address.find('@') == std::string_view::npos || !IsPlainAddress(address)) return std::nullopt;
    return FoldCase(address);
  };
  if (angle) return sender(*angle);
  // Without brackets the value is the address alone.
  if (words != 1 || !hasBare) return std::nullopt;
  return sender(bare);
}

}  // namespace core::service::mail
