// The client table: how ksreplay's fake client program answers. One rule a
// line, fields separated by tabs; the first rule whose pattern fits a
// question decides, else the default.
//
//   # comment (also blank lines)
//   exact<TAB><question><TAB><reply>
//   prefix<TAB><start of question><TAB><reply>
//   contains<TAB><part of question><TAB><reply>
//   default<TAB><reply>
//
// Patterns and replies are UTF-8 with the escapes \t \r \n \\ and \uXXXX
// (for the request language's separators, e.g. \u00F0). A question is the
// body the client receives ("PX:getclientstate", "7\u00F0http://a.test/").
// A reply is what the client answers before its trailer, or one of:
//   @noanswer   the client takes the question and closes without an answer
//   @unreached  the client cannot be reached (in-process only; over the
//               pipe the same as @noanswer)
//   @empty      an empty message
// Without a default line, unmatched questions are answered "@unreached".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/service/filter/testing/scripted_client_questions.h"
#include "tests/fakeclient/fake_client.h"
#include "tools/ksreplay/replay_script.h"

namespace ksreplay {

enum class RuleMatch { Exact, Prefix, Contains, Default };
enum class ReplyKind { Answer, NoAnswer, NotReached, Empty };

struct TableRule {
  RuleMatch match = RuleMatch::Exact;
  std::wstring pattern;
  std::wstring reply;
  ReplyKind kind = ReplyKind::Answer;
};

// The text with the escapes above resolved; false (and `out` unchanged) for
// a bad escape.
bool Unescape(std::string_view text, std::wstring& out);

bool ParseClientTable(std::string_view text, std::vector<TableRule>& rules, std::vector<ParseError>& errors);

// The table as the rules of the in-process client, or of the fake client
// program on the pipe.
void LoadTable(const std::vector<TableRule>& rules, core::service::CScriptedClientQuestions& client);
void LoadTable(const std::vector<TableRule>& rules, testkit::FakeClient& client);

}  // namespace ksreplay
