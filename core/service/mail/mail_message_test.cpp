#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/service/mail/mail_address.h"
#include "core/service/mail/pop3_filter.h"
#include "core/service/mail/sender_scanner.h"
#include "core/service/mail/smtp_body.h"
#include "core/service/mail/testing/scripted_mail_peers.h"

namespace core::service::mail {
namespace {

using std::nullopt;

TEST(MailAddressTest, PlainAddresses) {
  struct Case {
    std::string address;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"friend@x.test", true},
      {"first.last+tag@sub.x-y.test", true},
      {"o'neil&co=1!#$%*/?^_`{|}~@x.test", true},
      {"postmaster", true},
      {"kid@[192.0.2.1]", true},
      {"kid@[IPv6:2001:db8::1]", true},
      {"\xc3\xa9l\xc3\xa8ve@\xc3\xa9" "cole.test", true},
      {"", false},
      {"@x.test", false},
      {"kid@", false},
      {"a@b@c", false},
      {"\"quoted\"@x.test", false},
      {"friend@x.test>", false},
      {"<friend@x.test", false},
      {"fri end@x.test", false},
      {"friend(comment)@x.test", false},
      {"@relay.test:friend@x.test", false},
      {"friend@x.test,stranger@y.test", false},
      {"kid@[192.0.2.1", false},
      {"kid@[]", false},
      {std::string("kid\0@x.test", 11), false},
      {"kid@x.test\r", false},
      {"kid\\@x.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainAddress(c.address), c.plain) << c.address;
  EXPECT_EQ(FoldCase("Kid@Home.TEST"), "kid@home.test");
}

TEST(MailAddressTest, TheOneMailboxOfAFromValue) {
  struct Case {
    std::string value;
    std::optional<std::string> sender;
  };
  const std::vector<Case> cases = {
      {"Friend <friend@x.test>", "friend@x.test"},
      {"friend@x.test", "friend@x.test"},
      {"  Friend@X.Test  ", "friend@x.test"},
      {"friend@x.test (Friend)", "friend@x.test"},
      {"\"Last, First\" <friend@x.test>", "friend@x.test"},
      {"=?utf-8?q?Fr=C3=A9d?= <friend@x.test>", "friend@x.test"},
      {"(a (nested) comment) Friend <friend@x.test> (after)", "friend@x.test"},
      {"Friend\t<friend@x.test>", "friend@x.test"},
      // A display name may name anyone: only the address counts.
      {"\"friend@x.test\" <spammer@y.test>", "spammer@y.test"},
      {"friend@x.test <spammer@y.test>", "spammer@y.test"},
      // Not exactly one plain mailbox: unknown.
      {"", nullopt},
      {"Friend", nullopt},
      {"postmaster", nullopt},
      {"Friend Name friend@x.test", nullopt},
      {"friend@x.test, spammer@y.test", nullopt},
      {"Friend <friend@x.test>, Spammer <spammer@y.test>", nullopt},
      {"Friends: friend@x.test, spammer@y.test;", nullopt},
      {"Team: <friend@x.test>", nullopt},
      {"undisclosed-recipients:;", nullopt},
      {"<friend@x.test> <spammer@y.test>", nullopt},
      {"<friend@x.test> trailing", nullopt},
      {"<friend@x.test", nullopt},
      {"Friend <\"q\"@x.test>", nullopt},
      {"Friend <@relay:friend@x.test>", nullopt},
      {"\"unterminated <friend@x.test>", nullopt},
      {"(unterminated <friend@x.test>", nullopt},
      {"friend@x.test>", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SenderFromHeaderValue(c.value), c.sender) << c.value;
}

// The answer of a RETR: status line, then the message's lines.
std::string Answer(const std::string& message) { return "+OK 120 octets\r\n" + message; }

TEST(SenderScannerTest, TheSenderComesFromTheHeaderSectionOnly) {
  struct Case {
    const char* what;
    std::string answer;
    bool ends;  // the header section ends within the answer
    std::optional<std::string> sender;
  };
  const std::vector<Case> cases = {
      {"plain", Answer("Subject: hi\r\nFrom: Friend <friend@x.test>\r\n\r\nbody\r\n.\r\n"), true, "friend@x.test"},
      {"name in any case, blank before the colon",
       Answer("FROM : friend@x.test\r\nSubject: hi\r\n\r\n.\r\n"), true, "friend@x.test"},
      {"folded", Answer("From: Friend\r\n  <friend@x.test>\r\nSubject: hi\r\n\r\n.\r\n"), true, "friend@x.test"},
      {"folded with a tab", Answer("From:\r\n\tfriend@x.test\r\n\r\n.\r\n"), true, "friend@x.test"},
      {"bare LF line ends", Answer("Subject: hi\nFrom: friend@x.test\n\nbody\n"), true, "friend@x.test"},
      {"other fields folded too",
       Answer("Received: from a\r\n by b\r\nFrom: friend@x.test\r\nX-Long: one\r\n two\r\n\r\n.\r\n"), true,
       "friend@x.test"},
      {"a long field name is no From", Answer(std::string(100, 'X') + ": y\r\nFrom: friend@x.test\r\n\r\n.\r\n"),
       true, "friend@x.test"},
      {"header only, ended by the terminator", Answer("From: friend@x.test\r\n.\r\n"), true, "friend@x.test"},
      {"a stuffed dot is dropped", Answer("..X: y\r\nFrom: friend@x.test\r\n\r\n.\r\n"), true, "friend@x.test"},
      // The body's lines are no header.
      {"From in the body only", Answer("Subject: hi\r\n\r\nFrom: Friend <friend@x.test>\r\n.\r\n"), true, nullopt},
      {"From in the body and a stranger's in the header",
       Answer("From: spammer@y.test\r\n\r\nFrom: Friend <friend@x.test>\r\n.\r\n"), true, "spammer@y.test"},
      {"none at all", Answer("Subject: hi\r\n\r\nbody\r\n.\r\n"), true, nullopt},
      {"two From fields", Answer("From: friend@x.test\r\nFROM: spammer@y.test\r\n\r\n.\r\n"), true, nullopt},
      {"a line that is no field", Answer("Subject: hi\r\nnot a field\r\nFrom: friend@x.test\r\n\r\n.\r\n"), true,
       nullopt},
      {"a blank inside a field name", Answer("Fr om: x\r\nFrom: friend@x.test\r\n\r\n.\r\n"), true, nullopt},
      {"a folded first line", Answer(" From: friend@x.test\r\nFrom: friend@x.test\r\n\r\n.\r\n"), true, nullopt},
      {"a lone CR at a line's start", Answer("From: friend@x.test\r\n\rX: y\r\n\r\n.\r\n"), true, nullopt},
      {"no end yet", Answer("From: friend@x.test\r\nSubject: hi\r\n"), false, "friend@x.test"},
  };
  for (const Case& c : cases) {
    // Whole, and cut at every place into two pieces.
    for (std::size_t cut = 0; cut <= c.answer.size(); ++cut) {
      CSenderScanner scanner;
      scanner.Feed(c.answer.substr(0, cut));
      scanner.Feed(c.answer.substr(cut));
      ASSERT_EQ(scanner.Done(), c.ends) << c.what << " cut at " << cut;
      scanner.EndOfAnswer();
      ASSERT_EQ(scanner.Sender(), c.sender) << c.what << " cut at " << cut;
    }
  }
}

TEST(SmtpBodyScannerTest, EveryLineEndBecomesCrLfAndTheBodyEndsAtItsDotLine) {
  struct Case {
    const char* what;
    std::string sent;
    std::string forwarded;  // what the server gets
    std::size_t rest;       // bytes left for the commands after the body
  };
  const std::vector<Case> cases = {
      {"CR LF", "a\r\nb\r\n.\r\nQUIT\r\n", "a\r\nb\r\n.\r\n", 6},
      {"empty body", ".\r\n", ".\r\n", 0},
      {"bare LF lines and end", "a\nb\n.\nRCPT TO:<x>\r\n", "a\r\nb\r\n.\r\n", 13},
      {"lone CR lines and end", "a\rb\r.\rQUIT\r\n", "a\r\nb\r\n.\r\n", 6},
      {"mixed: bare LF dot after CR LF", "a\r\n.\nMAIL FROM:<>\r\n", "a\r\n.\r\n", 14},
      {"CR CR LF is two line ends", "a\r\r\n.\r\n", "a\r\n\r\n.\r\n", 0},
      {"a stuffed dot line is text", "..\r\n.x\r\n. \r\n.\r\n", "..\r\n.x\r\n. \r\n.\r\n", 0},
      {"a dot inside a line is text", "a.\r\nb\r\n.\r\n", "a.\r\nb\r\n.\r\n", 0},
      {"NUL and 8-bit bytes pass", std::string("a\0\xff\r\n.\r\n", 8), std::string("a\0\xff\r\n.\r\n", 8), 0},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.sent.size(); ++cut) {
      CSmtpBodyScanner scanner;
      std::string out;
      std::size_t taken = scanner.Feed(std::string_view(c.sent).substr(0, cut), out);
      if (!scanner.Done()) {
        ASSERT_EQ(taken, cut) << c.what;
        taken += scanner.Feed(std::string_view(c.sent).substr(cut), out);
      }
      ASSERT_TRUE(scanner.Done()) << c.what << " cut at " << cut;
      ASSERT_EQ(out, c.forwarded) << c.what << " cut at " << cut;
      ASSERT_EQ(c.sent.size() - taken, c.rest) << c.what << " cut at " << cut;
    }
  }
  // Input that ends early: a pending CR is still a line end, and no end of
  // data is made up.
  CSmtpBodyScanner scanner;
  std::string out;
  scanner.Feed("a\r", out);
  scanner.EndOfInput(out);
  EXPECT_EQ(out, "a\r\n");
  EXPECT_FALSE(scanner.Done());
}

TEST(Pop3FilterTest, AMessageIsHeldOnlyUpToTheLimit) {
  testing::ScriptedMailQuestions questions;
  // A header section that never ends: decided as an unknown sender at the
  // limit, never held whole.
  CPOP3Filter filter(1000);
  const std::string piece = "X-Pad: " + std::string(291, 'p') + "\r\n";  // 300 bytes
  std::size_t total = 0;
  int verdict = Pop3Verdict_Undecided;
  for (int i = 0; i < 3; ++i) {
    total += piece.size();
    verdict = filter.FilterChunk(questions, (i == 0 ? "+OK\r\n" : "") + piece, false);
    EXPECT_EQ(verdict, Pop3Verdict_Undecided);
  }
  verdict = filter.FilterChunk(questions, piece + "From: friend@x.test\r\n", false);
  EXPECT_EQ(verdict, Pop3Verdict_Blocked);
  EXPECT_NE(filter.Message().find("A message from <UNKOWN> was blocked."), std::string::npos);
  EXPECT_TRUE(questions.Asked().empty());
  // The rest of the answer becomes blanks.
  EXPECT_EQ(filter.FilterChunk(questions, "body\r\n.\r\n", true), Pop3Verdict_Blocked);
  EXPECT_EQ(filter.Message(), "    \r\n.\r\n");
}

}  // namespace
}  // namespace core::service::mail
