// AnswerTable: how a scripted stand-in for a user's client program answers
// the core's questions. One type serves every such stand-in: the fake
// client on the listener pipe (tests/fakeclient), the in-process scripted
// client of the filter's tests (core/service/filter/testing) and the replay
// tool's table file (tools/ksreplay).
//
// The first rule in the order added whose pattern fits a question's body
// decides; else the default.
#pragma once

#include <cstdint>
#include <memory>
// GCC 12 warns about its own <regex> internals under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// What the stand-in does with a question. Each stand-in says how it plays
// the kinds its road cannot carry.
enum class AnswerKind {
  Answer,      // the reply, with the protocol's trailer "!<id>~~!"
  Raw,         // the reply text as it stands, no trailer
  Empty,       // an empty message
  NoAnswer,    // the client takes the question and gives none (on the pipe: the connection is closed)
  NotReached,  // the client cannot be reached
  Hang,        // no answer: the question is held until the stand-in stops
};

enum class AnswerMatch {
  Exact,     // the body equals the pattern
  Prefix,    // the body begins with it
  Contains,  // the body holds it
  Regex,     // ECMAScript, matched against the whole body
};

struct AnswerRule {
  AnswerMatch match = AnswerMatch::Exact;
  std::wstring pattern;
  std::wstring reply;
  AnswerKind kind = AnswerKind::Answer;
  std::uint32_t delayMs = 0;  // before the answer, where the stand-in can wait
  // The compiled pattern of a Regex rule (see RegexRule).
  std::shared_ptr<const std::wregex> regex = nullptr;
};

// A Regex rule with its pattern compiled once.
AnswerRule RegexRule(std::wstring pattern, std::wstring reply, AnswerKind kind = AnswerKind::Answer,
                     std::uint32_t delayMs = 0);

// True when `rule`'s pattern fits `body`.
bool Fits(const AnswerRule& rule, std::wstring_view body);

struct AnswerTable {
  std::vector<AnswerRule> rules;
  AnswerRule fallback;  // the default; match and pattern are not used

  // The first rule whose pattern fits `body`, else the default.
  const AnswerRule& Choose(std::wstring_view body) const;
};

}  // namespace testkit
