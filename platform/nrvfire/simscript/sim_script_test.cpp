#include "platform/nrvfire/simscript/sim_script.h"

#include <gtest/gtest.h>

namespace platform::nrvfire {
namespace {

TEST(SimScript, ReadsWordsOptionsQuotesAndComments) {
  std::vector<SimCommand> commands;
  std::string error;
  ASSERT_TRUE(ParseSimScript("# a comment\r\n"
                             "\n"
                             "rule web plugin !signer=*Norvane* app=\"**/my browser\"  # why\n"
                             "\tsend 1 \"GET / HTTP/1.1\\r\\n\\x00#\\\"\" tail\r\n"
                             "close 1",
                             &commands, &error))
      << error;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].line, 3);
  EXPECT_EQ(commands[0].verb, "rule");
  EXPECT_EQ(commands[0].words, (std::vector<std::string>{"web", "plugin"}));
  ASSERT_EQ(commands[0].options.size(), 2u);
  EXPECT_EQ(commands[0].options[0].key, "signer");
  EXPECT_TRUE(commands[0].options[0].negated);
  EXPECT_EQ(commands[0].options[0].value, "*Norvane*");
  EXPECT_EQ(FindOption(commands[0], "app")->value, "**/my browser");
  EXPECT_EQ(FindOption(commands[0], "user"), nullptr);
  EXPECT_EQ(commands[1].words, (std::vector<std::string>{"1", std::string("GET / HTTP/1.1\r\n\0#\"", 19), "tail"}));
  EXPECT_EQ(commands[2].line, 5);
}

TEST(SimScript, AQuotedEqualsSignOrALaterOneStaysInTheValue) {
  std::vector<SimCommand> commands;
  std::string error;
  ASSERT_TRUE(ParseSimScript("send 1 \"a=b\" to=x=y", &commands, &error)) << error;
  EXPECT_EQ(commands[0].words, (std::vector<std::string>{"1", "a=b"}));
  EXPECT_EQ(FindOption(commands[0], "to")->value, "x=y");
}

TEST(SimScript, RefusesMalformedLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"send 1 \"open", "line 1: quote not closed"},
                        Case{"ok\nsend 1 \"\\q\"", "line 2: unknown escape \\q"},
                        Case{"send \"\\x4\"", "line 1: \\x without two hexadecimal digits"},
                        Case{"send \"\\", "line 1: escape at the end of the line"},
                        Case{"send =x", "line 1: option without a key"},
                        Case{"send !=x", "line 1: option without a key"},
                        Case{"send a.b=x", "line 1: option key with a character other than letters, digits and '-'"},
                        Case{"\"send\" 1", "line 1: a line must begin with its command word"},
                        Case{"to=x send", "line 1: a line must begin with its command word"}}) {
    std::vector<SimCommand> commands{SimCommand{}};
    std::string error;
    EXPECT_FALSE(ParseSimScript(c.text, &commands, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_TRUE(commands.empty());
  }
}

}  // namespace
}  // namespace platform::nrvfire
