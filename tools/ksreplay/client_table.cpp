#include "tools/ksreplay/client_table.h"

#include <charconv>

#include "platform/text/codec.h"

namespace ksreplay {
namespace {

using testkit::AnswerKind;
using testkit::AnswerMatch;
using testkit::AnswerRule;

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

}  // namespace

bool Unescape(std::string_view text, std::wstring& out) {
  std::string utf8;
  std::wstring result;
  auto flush = [&] {
    result += platform::text::Utf8ToWide(utf8);
    utf8.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      utf8 += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 't': utf8 += '\t'; break;
      case 'r': utf8 += '\r'; break;
      case 'n': utf8 += '\n'; break;
      case '\\': utf8 += '\\'; break;
      case 'u': {
        unsigned code = 0;
        if (text.size() - (i + 1) < 4) return false;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 5, code, 16);
        if (error != std::errc() || end != text.data() + i + 5) return false;
        flush();
        result += static_cast<wchar_t>(code);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  flush();
  out = std::move(result);
  return true;
}

bool ParseClientTable(std::string_view text, testkit::AnswerTable& table, std::vector<ParseError>& errors) {
  const std::size_t errorsBefore = errors.size();
  int lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const std::vector<std::string_view> fields = SplitTabs(line);
    AnswerRule rule;
    std::string_view reply;
    const bool isDefault = fields[0] == "default" && fields.size() == 2;
    if (isDefault) {
      reply = fields[1];
    } else if (fields.size() == 3 && (fields[0] == "exact" || fields[0] == "prefix" || fields[0] == "contains")) {
      rule.match = fields[0] == "exact"    ? AnswerMatch::Exact
                   : fields[0] == "prefix" ? AnswerMatch::Prefix
                                           : AnswerMatch::Contains;
      if (!Unescape(fields[1], rule.pattern)) {
        errors.push_back({lineNumber, "bad escape in the pattern"});
        continue;
      }
      reply = fields[2];
    } else {
      errors.push_back({lineNumber, "expected exact|prefix|contains<TAB>pattern<TAB>reply or default<TAB>reply"});
      continue;
    }
    if (reply == "@noanswer") {
      rule.kind = AnswerKind::NoAnswer;
    } else if (reply == "@unreached") {
      rule.kind = AnswerKind::NotReached;
    } else if (reply == "@empty") {
      rule.kind = AnswerKind::Empty;
    } else if (!Unescape(reply, rule.reply)) {
      errors.push_back({lineNumber, "bad escape in the reply"});
      continue;
    }
    if (isDefault) {
      table.fallback = std::move(rule);
    } else {
      table.rules.push_back(std::move(rule));
    }
  }
  return errors.size() == errorsBefore;
}

}  // namespace ksreplay
