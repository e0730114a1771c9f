#include "tools/ksreplay/client_table.h"

#include <charconv>
#include <regex>

#include "platform/text/codec.h"

namespace ksreplay {
namespace {

using core::service::CScriptedClientQuestions;
using testkit::FakeClient;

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

// ECMAScript pattern that matches `text` literally.
std::wstring Literal(const std::wstring& text) {
  static const std::wstring special = L"\\^$.|?*+()[]{}";
  std::wstring out;
  for (wchar_t c : text) {
    if (special.find(c) != std::wstring::npos) out += L'\\';
    out += c;
  }
  return out;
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

bool ParseClientTable(std::string_view text, std::vector<TableRule>& rules, std::vector<ParseError>& errors) {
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
    TableRule rule;
    std::string_view reply;
    if (fields[0] == "default" && fields.size() == 2) {
      rule.match = RuleMatch::Default;
      reply = fields[1];
    } else if (fields.size() == 3 && (fields[0] == "exact" || fields[0] == "prefix" || fields[0] == "contains")) {
      rule.match = fields[0] == "exact" ? RuleMatch::Exact : fields[0] == "prefix" ? RuleMatch::Prefix : RuleMatch::Contains;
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
      rule.kind = ReplyKind::NoAnswer;
    } else if (reply == "@unreached") {
      rule.kind = ReplyKind::NotReached;
    } else if (reply == "@empty") {
      rule.kind = ReplyKind::Empty;
    } else if (!Unescape(reply, rule.reply)) {
      errors.push_back({lineNumber, "bad escape in the reply"});
      continue;
    }
    rules.push_back(std::move(rule));
  }
  return errors.size() == errorsBefore;
}

void LoadTable(const std::vector<TableRule>& rules, CScriptedClientQuestions& client) {
  std::vector<CScriptedClientQuestions::Rule> table;
  for (const TableRule& rule : rules) {
    // An empty message is no answer to the pipe client either.
    const CScriptedClientQuestions::Outcome outcome =
        rule.kind == ReplyKind::Answer       ? CScriptedClientQuestions::Outcome::Answer
        : rule.kind == ReplyKind::NotReached ? CScriptedClientQuestions::Outcome::NotReached
                                             : CScriptedClientQuestions::Outcome::NoAnswer;
    if (rule.match == RuleMatch::Default) {
      client.SetDefault(rule.reply, outcome);
      continue;
    }
    const CScriptedClientQuestions::Match match = rule.match == RuleMatch::Exact    ? CScriptedClientQuestions::Match::Exact
                                                  : rule.match == RuleMatch::Prefix ? CScriptedClientQuestions::Match::Prefix
                                                                                    : CScriptedClientQuestions::Match::Contains;
    table.push_back({match, rule.pattern, rule.reply, outcome});
  }
  client.SetRules(std::move(table));
}

void LoadTable(const std::vector<TableRule>& rules, FakeClient& client) {
  bool hasDefault = false;
  for (const TableRule& rule : rules) {
    const FakeClient::Behavior behavior = rule.kind == ReplyKind::Answer  ? FakeClient::Behavior::Answer
                                          : rule.kind == ReplyKind::Empty ? FakeClient::Behavior::Empty
                                                                          : FakeClient::Behavior::Close;
    switch (rule.match) {
      case RuleMatch::Exact:
        client.AnswerExact(rule.pattern, rule.reply, behavior);
        break;
      case RuleMatch::Prefix:
        client.AnswerPrefix(rule.pattern, rule.reply, behavior);
        break;
      case RuleMatch::Contains:
        client.AnswerRegex(L"[\\s\\S]*" + Literal(rule.pattern) + L"[\\s\\S]*", rule.reply, behavior);
        break;
      case RuleMatch::Default:
        client.SetDefault(rule.reply, behavior);
        hasDefault = true;
        break;
    }
  }
  if (!hasDefault) client.SetDefault(L"", FakeClient::Behavior::Close);
}

}  // namespace ksreplay
