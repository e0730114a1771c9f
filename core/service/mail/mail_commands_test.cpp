#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/base64.h"
#include "core/service/mail/pop3_command.h"
#include "core/service/mail/smtp_command.h"

namespace core::service::mail {
namespace {

std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

const std::string kPlain = Base64(std::string("\0alice\0secret", 13));

TEST(Pop3CommandTest, KindsArgumentsAndAnswerShapeByLine) {
  struct Case {
    std::vector<std::string> lines;  // earlier lines of the connection, then the one checked
    std::int32_t kind;
    bool multiLine;
    std::string argument;
    bool secret;
  };
  const std::vector<Case> cases = {
      {{"USER alice\r\n"}, Pop3Cmd_User, false, "alice", false},
      {{"user alice\r\n"}, Pop3Cmd_User, false, "alice", false},
      {{"PASS secret\r\n"}, Pop3Cmd_Other, false, "secret", true},
      {{"APOP bob c4c9334bac560ecc979e58001b3e22fb\r\n"}, Pop3Cmd_User, false, "bob", false},
      {{"AUTH PLAIN\r\n"}, Pop3Cmd_AuthPlain, false, "PLAIN", true},
      {{"AUTH PLAIN\r\n", kPlain + "\r\n"}, Pop3Cmd_User, false, "alice", true},
      {{"AUTH PLAIN\r\n", "*\r\n"}, Pop3Cmd_User, false, "", true},
      {{"AUTH PLAIN " + kPlain + "\r\n"}, Pop3Cmd_User, false, "alice", true},
      {{"AUTH PLAIN " + Base64(std::string("boss\0alice\0pw", 13)) + "\r\n"}, Pop3Cmd_User, false, "alice", true},
      {{"AUTH PLAIN " + Base64(std::string(1024, 'a')) + "\r\n"}, Pop3Cmd_User, false, "REJECT", true},
      {{"AUTH LOGIN\r\n"}, Pop3Cmd_User, false, "REJECT", true},
      {{"AUTH CRAM-MD5\r\n"}, Pop3Cmd_User, false, "REJECT", true},
      {{"AUTH\r\n"}, Pop3Cmd_Other, true, "", false},
      {{"LIST\r\n"}, Pop3Cmd_List, true, "", false},
      {{"list 2\r\n"}, Pop3Cmd_List, false, "2", false},
      {{"UIDL\r\n"}, Pop3Cmd_Uidl, true, "", false},
      {{"uidl 3\r\n"}, Pop3Cmd_Uidl, false, "3", false},
      {{"TOP 1 10\r\n"}, Pop3Cmd_Top, true, "1 10", false},
      {{"top 1 0\r\n"}, Pop3Cmd_Top, true, "1 0", false},
      {{"RETR 1\r\n"}, Pop3Cmd_Retr, true, "1", false},
      {{"CAPA\r\n"}, Pop3Cmd_Capa, true, "", false},
      {{"DELE 1\r\n"}, Pop3Cmd_Dele, false, "1", false},
      {{"STLS\r\n"}, Pop3Cmd_Stls, false, "", false},
      {{"QUIT\r\n"}, Pop3Cmd_Quit, false, "", false},
      {{"STAT\r\n"}, Pop3Cmd_Other, false, "", false},
      {{"USERX alice\r\n"}, Pop3Cmd_Other, false, "alice", false},
  };
  for (const Case& c : cases) {
    CP3PXCommand parser;
    std::int32_t kind = 0;
    for (const std::string& line : c.lines) kind = parser.GetClientPop3Command(line);
    const std::string& line = c.lines.back();
    EXPECT_EQ(kind, c.kind) << line;
    EXPECT_EQ(parser.MultiLine(), c.multiLine) << line;
    EXPECT_EQ(parser.GetArgument(), c.argument) << line;
    EXPECT_EQ(parser.CarriesSecret(), c.secret) << line;
  }
}

TEST(Pop3CommandTest, OnlyTheLineAfterAuthPlainIsReadAsCredentials) {
  CP3PXCommand parser;
  parser.GetClientPop3Command("AUTH PLAIN\r\n");
  EXPECT_TRUE(parser.AwaitingPlain());
  parser.GetClientPop3Command(kPlain + "\r\n");
  EXPECT_FALSE(parser.AwaitingPlain());
  EXPECT_EQ(parser.GetClientPop3Command("STAT\r\n"), Pop3Cmd_Other);
}

TEST(Pop3CommandTest, PlainCredentialsGiveTheAuthenticationIdentity) {
  struct Case {
    std::string decoded;
    std::string account;
  };
  const std::vector<Case> cases = {
      {std::string("\0alice\0pw", 9), "alice"},
      {std::string("admin\0alice\0pw", 14), "alice"},
      {std::string("\0\0pw", 4), ""},
      {"no separators", ""},
      {std::string(1023, 'x'), ""},
      {std::string(1024, 'x'), "REJECT"},
  };
  for (const Case& c : cases) EXPECT_EQ(AccountFromPlainCredentials(Base64(c.decoded)), c.account) << c.decoded.size();
}

TEST(SmtpCommandTest, KindsAndArgumentsByLine) {
  struct Case {
    std::string line;
    std::int32_t kind;
    bool multiLine;
    std::string argument;
  };
  const std::vector<Case> cases = {
      {"MAIL FROM:<kid@home.test> SIZE=1024\r\n", SmtpCmd_Mail, false, "FROM:<kid@home.test> SIZE=1024"},
      {"mail from:<kid@home.test>\r\n", SmtpCmd_Mail, false, "from:<kid@home.test>"},
      {"rcpt TO:<friend@x.test>\r\n", SmtpCmd_Rcpt, false, "TO:<friend@x.test>"},
      {"RCPT    TO:<a@b>\r\n", SmtpCmd_Rcpt, false, "TO:<a@b>"},
      {"DATA\r\n", SmtpCmd_Data, true, ""},
      {"data\r\n", SmtpCmd_Data, true, ""},
      {"QUIT\r\n", SmtpCmd_Quit, false, ""},
      {"STARTTLS\r\n", SmtpCmd_StartTls, false, ""},
      {"BDAT 100 LAST\r\n", SmtpCmd_Bdat, false, "100 LAST"},
      {"AUTH PLAIN AGFsaWNl\r\n", SmtpCmd_Auth, false, "PLAIN AGFsaWNl"},
      {"EHLO client.test\r\n", SmtpCmd_Other, false, "client.test"},
      {"MAILX FROM:<a@b>\r\n", SmtpCmd_Other, false, "FROM:<a@b>"},
      {"RSET\r\n", SmtpCmd_Other, false, ""},
  };
  for (const Case& c : cases) {
    CSMTPCommand parser;
    EXPECT_EQ(parser.GetClientSmtpCommand(c.line), c.kind) << c.line;
    EXPECT_EQ(parser.MultiLine(), c.multiLine) << c.line;
    EXPECT_EQ(parser.GetArgument(), c.argument) << c.line;
  }
}

TEST(SmtpCommandTest, BracketedAddress) {
  EXPECT_EQ(BracketedAddress("FROM:<kid@home.test> SIZE=10"), "kid@home.test");
  EXPECT_EQ(BracketedAddress("FROM:<>"), "");
  EXPECT_EQ(BracketedAddress("TO:a@b>x<"), std::nullopt);
  EXPECT_EQ(BracketedAddress("TO:<a@b"), std::nullopt);
  EXPECT_EQ(BracketedAddress("TO:kid@home.test"), std::nullopt);
}

}  // namespace
}  // namespace core::service::mail
