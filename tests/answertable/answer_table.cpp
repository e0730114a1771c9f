#include "tests/answertable/answer_table.h"

#include <utility>

namespace testkit {

AnswerRule RegexRule(std::wstring pattern, std::wstring reply, AnswerKind kind, std::uint32_t delayMs) {
  AnswerRule rule;
  rule.match = AnswerMatch::Regex;
  rule.regex = std::make_shared<const std::wregex>(pattern, std::regex::ECMAScript);
  rule.pattern = std::move(pattern);
  rule.reply = std::move(reply);
  rule.kind = kind;
  rule.delayMs = delayMs;
  return rule;
}

bool Fits(const AnswerRule& rule, std::wstring_view body) {
  switch (rule.match) {
    case AnswerMatch::Exact:
      return body == rule.pattern;
    case AnswerMatch::Prefix:
      return body.starts_with(rule.pattern);
    case AnswerMatch::Contains:
      return body.find(rule.pattern) != std::wstring_view::npos;
    case AnswerMatch::Regex:
      return rule.regex != nullptr && std::regex_match(body.begin(), body.end(), *rule.regex);
  }
  return false;
}

const AnswerRule& AnswerTable::Choose(std::wstring_view body) const {
  for (const AnswerRule& rule : rules) {
    if (Fits(rule, body)) return rule;
  }
  return fallback;
}

}  // namespace testkit
