#include <gtest/gtest.h>

#include <optional>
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
    std::string serverLine;
  };
  const std::string reject(kRejectAccount);
  const std::vector<Case> cases = {
      {{"USER alice\r\n"}, Pop3Cmd_User, false, "alice", false, "USER alice\r\n"},
      {{"user Alice\n"}, Pop3Cmd_User, false, "alice", false, "USER Alice\r\n"},
      // Blanks and tabs before and between the words, as lenient servers take them.
      {{" \tUSER\t alice \r\n"}, Pop3Cmd_User, false, "alice", false, "USER alice\r\n"},
      {{"USER\r\n"}, Pop3Cmd_User, false, "", false, "USER\r\n"},
      {{"USER alice bob\r\n"}, Pop3Cmd_User, false, reject, false, ""},
      {{"PASS my secret \r\n"}, Pop3Cmd_Other, false, "my secret", true, "PASS my secret \r\n"},
      {{"APOP Bob c4c9334bac560ecc979e58001b3e22fb\r\n"}, Pop3Cmd_User, false, "bob", false,
       "APOP Bob c4c9334bac560ecc979e58001b3e22fb\r\n"},
      {{"APOP bob\r\n"}, Pop3Cmd_User, false, reject, false, ""},
      {{"AUTH PLAIN\r\n"}, Pop3Cmd_AuthPlain, false, "PLAIN", true, "AUTH PLAIN\r\n"},
      // A trailing blank is no initial response: the credentials follow.
      {{"AUTH PLAIN \r\n"}, Pop3Cmd_AuthPlain, false, "PLAIN", true, "AUTH PLAIN\r\n"},
      {{"auth\tplain\t\r\n"}, Pop3Cmd_AuthPlain, false, "plain", true, "AUTH PLAIN\r\n"},
      {{"AUTH PLAIN \r\n", kPlain + "\r\n"}, Pop3Cmd_User, false, "alice", true, kPlain + "\r\n"},
      {{"AUTH PLAIN\r\n", " " + kPlain + " \r\n"}, Pop3Cmd_User, false, "alice", true, kPlain + "\r\n"},
      {{"AUTH PLAIN\r\n", "*\r\n"}, Pop3Cmd_User, false, "", true, "*\r\n"},
      {{"AUTH PLAIN\r\n", "not base64!\r\n"}, Pop3Cmd_User, false, reject, true, "not base64!\r\n"},
      {{"AUTH PLAIN " + kPlain + "\r\n"}, Pop3Cmd_User, false, "alice", true, "AUTH PLAIN " + kPlain + "\r\n"},
      {{"AUTH  PLAIN\t" + kPlain + "  \r\n"}, Pop3Cmd_User, false, "alice", true, "AUTH PLAIN " + kPlain + "\r\n"},
      {{"AUTH PLAIN " + kPlain + " extra\r\n"}, Pop3Cmd_User, false, reject, true, ""},
      {{"AUTH LOGIN\r\n"}, Pop3Cmd_User, false, reject, true, ""},
      {{"AUTH CRAM-MD5\r\n"}, Pop3Cmd_User, false, reject, true, ""},
      {{"AUTH\r\n"}, Pop3Cmd_Other, true, "", false, "AUTH\r\n"},
      {{"AUTH \r\n"}, Pop3Cmd_Other, true, "", false, "AUTH\r\n"},
      {{"LIST\r\n"}, Pop3Cmd_List, true, "", false, "LIST\r\n"},
      {{"list 2\r\n"}, Pop3Cmd_List, false, "2", false, "LIST 2\r\n"},
      {{"LIST \r\n"}, Pop3Cmd_List, true, "", false, "LIST\r\n"},
      {{"UIDL\r\n"}, Pop3Cmd_Uidl, true, "", false, "UIDL\r\n"},
      {{"uidl 3\r\n"}, Pop3Cmd_Uidl, false, "3", false, "UIDL 3\r\n"},
      {{"TOP 1 10\r\n"}, Pop3Cmd_Top, true, "1 10", false, "TOP 1 10\r\n"},
      {{"top\t1  0\r\n"}, Pop3Cmd_Top, true, "1  0", false, "TOP 1 0\r\n"},
      {{"RETR 1\r\n"}, Pop3Cmd_Retr, true, "1", false, "RETR 1\r\n"},
      {{" retr 1\r\n"}, Pop3Cmd_Retr, true, "1", false, "RETR 1\r\n"},
      {{"CAPA\r\n"}, Pop3Cmd_Capa, true, "", false, "CAPA\r\n"},
      {{"DELE 1\r\n"}, Pop3Cmd_Dele, false, "1", false, "DELE 1\r\n"},
      {{"STLS\r\n"}, Pop3Cmd_Stls, false, "", false, "STLS\r\n"},
      {{"QUIT\r\n"}, Pop3Cmd_Quit, false, "", false, "QUIT\r\n"},
      {{"STAT\r\n"}, Pop3Cmd_Other, false, "", false, "STAT\r\n"},
      {{"LANG\r\n"}, Pop3Cmd_Other, true, "", false, "LANG\r\n"},
      {{"LANG fr\r\n"}, Pop3Cmd_Other, false, "fr", false, "LANG fr\r\n"},
      // Unknown commands never reach the server: their answer's shape is unknown.
      {{"XTND XLST\r\n"}, Pop3Cmd_Unknown, false, "XLST", false, ""},
      {{"USERX alice\r\n"}, Pop3Cmd_Unknown, false, "alice", false, ""},
      // A byte some server reads as a separator or an end: refused.
      {{std::string("RETR\0 1\r\n", 9)}, Pop3Cmd_User, false, reject, true, ""},
      {{"NOOP\rRETR 1\r\n"}, Pop3Cmd_User, false, reject, true, ""},
      {{"RETR\v1\r\n"}, Pop3Cmd_User, false, reject, true, ""},
      {{"AUTH PLAIN\r\n", "AGFsaWNl\rAHB3\r\n"}, Pop3Cmd_User, false, reject, true, ""},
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
    EXPECT_EQ(parser.ServerLine(), c.serverLine) << line;
  }
}

TEST(Pop3CommandTest, OnlyTheLineAfterAuthPlainIsReadAsCredentials) {
  CP3PXCommand parser;
  parser.GetClientPop3Command("AUTH PLAIN\r\n");
  EXPECT_TRUE(parser.AwaitingPlain());
  parser.GetClientPop3Command(kPlain + "\r\n");
  EXPECT_FALSE(parser.AwaitingPlain());
  EXPECT_EQ(parser.GetClientPop3Command("STAT\r\n"), Pop3Cmd_Other);
  // A server that gives no prompt takes the next line as a command.
  parser.GetClientPop3Command("AUTH PLAIN\r\n");
  parser.CancelPlain();
  EXPECT_EQ(parser.GetClientPop3Command("USER kid\r\n"), Pop3Cmd_User);
  EXPECT_EQ(parser.GetArgument(), "kid");
}

TEST(Pop3CommandTest, PlainCredentialsGiveTheIdentityLoggedIn) {
  const std::string reject(kRejectAccount);
  struct Case {
    std::string base64;
    std::string account;
  };
  const std::vector<Case> cases = {
      {Base64(std::string("\0alice\0pw", 9)), "alice"},
      {Base64(std::string("\0ALICE\0pw", 9)), "alice"},
      {Base64(std::string("alice\0Alice\0pw", 14)), "alice"},
      // Acting as another identity (a master user's login) is refused.
      {Base64(std::string("admin\0alice\0pw", 14)), reject},
      {Base64(std::string("\0\0pw", 4)), reject},
      {Base64(std::string("\0alice", 6)), reject},
      {Base64(std::string("\0alice\0pw\0x", 11)), reject},
      {Base64("no separators"), reject},
      {Base64(std::string(1024, 'x')), reject},
      // Only strict base64: lenient decoders differ on the rest.
      {"AGFsaWNlAHB3", "alice"},
      {"AGFsaWNlAHB3=", reject},
      {"AGFsa WNlAHB3", reject},
      {"AGFsaWNl!HB3", reject},
      {"=", reject},
      {"", reject},
  };
  for (const Case& c : cases) EXPECT_EQ(AccountFromPlainCredentials(c.base64), c.account) << c.base64;
}

TEST(SmtpCommandTest, KindsPathsAndServerLinesByLine) {
  struct Case {
    std::string line;
    std::int32_t kind;
    bool readable;
    std::optional<std::string> address;  // MAIL and RCPT
    std::string serverLine;
  };
  using std::nullopt;
  const std::vector<Case> cases = {
      {"MAIL FROM:<kid@home.test> SIZE=1024\r\n", SmtpCmd_Mail, true, "kid@home.test",
       "MAIL FROM:<kid@home.test> SIZE=1024\r\n"},
      {"mail from:<Kid@Home.test>\r\n", SmtpCmd_Mail, true, "Kid@Home.test", "MAIL FROM:<Kid@Home.test>\r\n"},
      {"MAIL FROM:<>\r\n", SmtpCmd_Mail, true, "", "MAIL FROM:<>\r\n"},
      // Tabs and blanks before and between the words, a blank after the colon.
      {"MAIL\tFROM:<kid@home.test>\r\n", SmtpCmd_Mail, true, "kid@home.test", "MAIL FROM:<kid@home.test>\r\n"},
      {" RCPT TO:<friend@x.test>\r\n", SmtpCmd_Rcpt, true, "friend@x.test", "RCPT TO:<friend@x.test>\r\n"},
      {"RCPT\tTO:<friend@x.test>\n", SmtpCmd_Rcpt, true, "friend@x.test", "RCPT TO:<friend@x.test>\r\n"},
      {"RCPT    TO:\t <a@b>\r\n", SmtpCmd_Rcpt, true, "a@b", "RCPT TO:<a@b>\r\n"},
      // The bare syntax the servers take as well.
      {"RCPT TO:friend@x.test NOTIFY=NEVER\r\n", SmtpCmd_Rcpt, true, "friend@x.test",
       "RCPT TO:<friend@x.test> NOTIFY=NEVER\r\n"},
      // Parameters are apart from the address, whatever they name.
      {"RCPT TO:<stranger@x.test> ORCPT=rfc822;<friend@x.test>\r\n", SmtpCmd_Rcpt, true, "stranger@x.test",
       "RCPT TO:<stranger@x.test> ORCPT=rfc822;<friend@x.test>\r\n"},
      // Paths that cannot be read with certainty give no address.
      {"RCPT TO:<stranger@x.test>,<friend@x.test>\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT TO:<stranger@x.test>,<friend@x.test>\r\n"},
      {"RCPT TO:<a@b>x\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT TO:<a@b>x\r\n"},
      {"RCPT TO :<a@b>\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT TO :<a@b>\r\n"},
      {"RCPT TO:<\"friend@x.test\"@evil.test>\r\n", SmtpCmd_Rcpt, true, nullopt,
       "RCPT TO:<\"friend@x.test\"@evil.test>\r\n"},
      {"RCPT TO:<@relay.test:friend@x.test>\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT TO:<@relay.test:friend@x.test>\r\n"},
      {"RCPT TO:<a@b\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT TO:<a@b\r\n"},
      {"RCPT TO:\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT TO:\r\n"},
      {"RCPT FROM:<a@b>\r\n", SmtpCmd_Rcpt, true, nullopt, "RCPT FROM:<a@b>\r\n"},
      {"RCPT TO:<a@b>\rRCPT TO:<c@d>\r\n", SmtpCmd_Rcpt, false, nullopt, "RCPT TO:<a@b>\rRCPT TO:<c@d>\r\n"},
      {std::string("RCPT TO:<a@b>\0<c@d>\r\n", 21), SmtpCmd_Rcpt, false, nullopt, ""},
      {"RCPT\vTO:<a@b>\r\n", SmtpCmd_Other, false, nullopt, ""},
      {"DATA\r\n", SmtpCmd_Data, true, nullopt, "DATA\r\n"},
      {"data\r\n", SmtpCmd_Data, true, nullopt, "DATA\r\n"},
      {"QUIT\r\n", SmtpCmd_Quit, true, nullopt, "QUIT\r\n"},
      {"STARTTLS\r\n", SmtpCmd_StartTls, true, nullopt, "STARTTLS\r\n"},
      {"BDAT 100 LAST\r\n", SmtpCmd_Bdat, true, nullopt, "BDAT 100 LAST\r\n"},
      {"AUTH PLAIN AGFsaWNl\r\n", SmtpCmd_Auth, true, nullopt, "AUTH PLAIN AGFsaWNl\r\n"},
      {"SEND FROM:<a@b>\r\n", SmtpCmd_Legacy, true, nullopt, "SEND FROM:<a@b>\r\n"},
      {"EHLO client.test\r\n", SmtpCmd_Other, true, nullopt, "EHLO client.test\r\n"},
      {"MAILX FROM:<a@b>\r\n", SmtpCmd_Other, true, nullopt, "MAILX FROM:<a@b>\r\n"},
      {"RSET\r\n", SmtpCmd_Other, true, nullopt, "RSET\r\n"},
  };
  for (const Case& c : cases) {
    CSMTPCommand parser;
    EXPECT_EQ(parser.GetClientSmtpCommand(c.line), c.kind) << c.line;
    EXPECT_EQ(parser.Readable(), c.readable) << c.line;
    EXPECT_EQ(parser.MultiLine(), c.kind == SmtpCmd_Data) << c.line;
    EXPECT_EQ(parser.Path() ? std::optional<std::string>(parser.Path()->address) : std::nullopt, c.address) << c.line;
    if (c.readable) {
      EXPECT_EQ(parser.ServerLine(), c.serverLine) << c.line;
    }
  }
}

}  // namespace
}  // namespace core::service::mail
