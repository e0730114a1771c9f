// The client table: how ksreplay's fake client program answers, read into
// the AnswerTable that the in-process scripted client and the fake client on
// the pipe both take. One rule a line, fields separated by tabs; the first
// rule whose pattern fits a question decides, else the default.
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

#include "tests/answertable/answer_table.h"
#include "tools/ksreplay/replay_script.h"

namespace ksreplay {

// The text with the escapes above resolved; false (and `out` unchanged) for
// a bad escape.
bool Unescape(std::string_view text, std::wstring& out);

// The rules and the default of `text` added to `table`; false when a line
// is bad (each bad line is an error, the good ones are still added).
bool ParseClientTable(std::string_view text, testkit::AnswerTable& table, std::vector<ParseError>& errors);

}  // namespace ksreplay
