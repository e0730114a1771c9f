#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ksreplay/client_table.h"
#include "tools/ksreplay/replay_script.h"
#include "tools/ksreplay/replayer.h"

namespace ksreplay {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the program; its standard output and exit status.
std::string RunReplay(const std::string& arguments, int& status) {
  const std::string command = std::string("'") + KSREPLAY_PROGRAM + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return {};
  }
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  status = ::pclose(pipe);
  return output;
}

// The fixture replayed over the listener pipe (as the service asks) and
// in-process: both give the recorded verdicts and injected bytes.
TEST(KsReplayTest, ReplaysTheFixtureOverThePipeAndInProcess) {
  const std::string data = KSREPLAY_TESTDATA;
  const std::string expected = ReadFile(data + "/browse.expected");
  ASSERT_FALSE(expected.empty());
  for (const char* mode : {"", "--in-process "}) {
    int status = 0;
    const std::string output =
        RunReplay(std::string(mode) + "--client '" + data + "/client.table' '" + data + "/browse.replay'", status);
    EXPECT_EQ(output, expected) << mode;
    // The fixture's last step names a closed connection.
    EXPECT_EQ(status, 1 << 8) << mode;
  }
}

TEST(KsReplayTest, RefusesABadScriptOrTable) {
  const std::string data = KSREPLAY_TESTDATA;
  int status = 0;
  const std::string output = RunReplay("--client '" + data + "/browse.replay' '" + data + "/browse.replay'", status);
  EXPECT_EQ(status, 2 << 8);
  EXPECT_NE(output.find("line 2: expected exact|prefix|contains"), std::string::npos) << output;
}

TEST(ReplayScriptTest, ReadsEveryStepAndNamesBadLines) {
  const std::string script =
      "# comment\n"
      "connect 7 1.2.3.4:80 55 C:\\Program Files\\b.exe\n"
      "accept 8 5.6.7.8:5000 56 /usr/sbin/d\r\n"
      "redirect 7\n"
      "out 7 a b.http\n"
      "in 7 resp.http\n"
      "close 7\n"
      "refresh\n"
      "flags 0x440\n"
      "certname 1.2.3.4 www.a.test\n"
      "set locale de-DE\n"
      "connect x 1.2.3.4:80 1 /p\n"
      "connect 9 1.2.3.4 1 /p\n"
      "connect 9 1.2.3.4:99999 1 /p\n"
      "out 7\n"
      "flags zz\n"
      "set brand x\n"
      "jump 3\n";
  std::vector<Step> steps;
  std::vector<ParseError> errors;
  EXPECT_FALSE(ParseScript(script, steps, errors));
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps[0].kind, StepKind::Connect);
  EXPECT_EQ(steps[0].id, 7u);
  EXPECT_EQ(steps[0].address, L"1.2.3.4");
  EXPECT_EQ(steps[0].port, 80);
  EXPECT_EQ(steps[0].pid, 55u);
  EXPECT_EQ(steps[0].program, L"C:\\Program Files\\b.exe");
  EXPECT_EQ(steps[1].program, L"/usr/sbin/d");
  EXPECT_EQ(steps[3].file, "a b.http");
  EXPECT_EQ(steps[7].flags, 0x440u);
  EXPECT_EQ(steps[8].name, L"www.a.test");
  EXPECT_EQ(steps[9].value, "de-DE");
  std::vector<int> badLines;
  for (const auto& error : errors) badLines.push_back(error.line);
  EXPECT_EQ(badLines, (std::vector<int>{12, 13, 14, 15, 16, 17, 18}));
}

TEST(ClientTableTest, ReadsRulesWithEscapes) {
  testkit::AnswerTable table;
  std::vector<ParseError> errors;
  EXPECT_FALSE(ParseClientTable(
      "exact\tPX:getclientstate\t65540\n"
      "contains\t\\u00F0http://a.test\tY cat#\n"
      "prefix\tAB:\t@noanswer\n"
      "default\t@unreached\n"
      "exact\tbad\\q\tx\n"
      "prefix\tonly two\n"
      "exact\tx\ty\\u00G0\n",
      table, errors));
  ASSERT_EQ(table.rules.size(), 3u);
  EXPECT_EQ(table.rules[1].match, testkit::AnswerMatch::Contains);
  EXPECT_EQ(table.rules[1].pattern, L"\u00F0http://a.test");
  EXPECT_EQ(table.rules[2].kind, testkit::AnswerKind::NoAnswer);
  EXPECT_EQ(table.fallback.kind, testkit::AnswerKind::NotReached);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line, 5);

  std::wstring text;
  EXPECT_TRUE(Unescape("a\\tb\\r\\n\\\\\\u00FF\xC3\xA9", text));
  EXPECT_EQ(text, L"a\tb\r\n\\\u00FF\u00E9");
  EXPECT_FALSE(Unescape("\\u12", text));
  EXPECT_FALSE(Unescape("x\\", text));
}

TEST(ReplayerTest, WritesBytesAndActionsReadably) {
  EXPECT_EQ(EscapeBytes(std::string("a\r\n\t\\\0\xFF", 7)), "a\\r\\n\\t\\\\\\x00\\xFF");
  EXPECT_EQ(EscapeText(L"AB:80,b\u00F0b\n"), "AB:80,b\\u00F0b\\n");
  EXPECT_EQ(NetActionText(994), "NetAction_Continue");
  EXPECT_EQ(NetActionText(5), "NetAction(5)");
}

}  // namespace
}  // namespace ksreplay
