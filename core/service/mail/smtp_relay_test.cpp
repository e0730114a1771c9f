#include "core/service/mail/smtp_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/mail/testing/scripted_mail_peers.h"

namespace core::service::mail {
namespace {

using testing::ScriptedConnector;
using testing::ScriptedMailQuestions;
using testing::ScriptedPeer;
using testing::Timeline;
using Step = ScriptedPeer::Step;

const std::string kRelayGreeting = "220 mx.test ESMTP Postfix\r\n";

struct SmtpRun {
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  ScriptedMailQuestions questions;
  std::string toClient;
  std::string toServer;
  bool serverShut = false;

  SmtpRun(std::vector<std::string> clientChunks, std::vector<Step> serverScript, ScriptedMailQuestions answers = {},
          std::vector<std::string> greeting = {kRelayGreeting})
      : questions(std::move(answers)) {
    serverScript.insert(serverScript.begin(), Step{"", greeting});
    auto server = std::make_unique<ScriptedPeer>(timeline, "server", std::move(serverScript));
    ScriptedPeer* serverPeer = server.get();
    ScriptedConnector connector(std::move(server));
    auto client = std::make_unique<ScriptedPeer>(timeline, "client", std::vector<Step>{{"", clientChunks}});
    CSMTPSocketThread relay(std::move(client), questions, connector, platform::tcp::Destination{"192.0.2.25", 25});
    relay.Run();
    serverShut = serverPeer->WasShut();
    toClient = timeline->SentTo("<client").substr(greeting.empty() ? 0 : kRelayGreeting.size());
    toServer = timeline->SentTo("<server");
  }
};

const std::string kMail = "MAIL FROM:<kid@home.test> SIZE=120\r\n";
const std::string kRcptFriend = "RCPT TO:<friend@x.test>\r\n";
const std::string kRcptStranger = "rcpt to:<stranger@x.test>\r\n";
const std::string kRcptOther = "RCPT TO:<other@x.test>\r\n";

TEST(SmtpRelayTest, PipelinedMessageToAnApprovedRecipientPassesWhole) {
  const std::string body = "Subject: hi\r\n\r\nline\r\n..dotted\r\n.\r\n";
  // The client pipelines up to DATA; the body's terminator comes split.
  SmtpRun run({"EHLO me\r\n", kMail + kRcptFriend + "DATA\r\n", body.substr(0, body.size() - 4),
               body.substr(body.size() - 4), "QUIT\r\n"},
              {{"EHLO me\r\n", {"250-mx.test\r\n250-PIPE", "LINING\r\n250 8BITMIME\r\n"}},
               {kMail, {"250 2.1.0 Ok\r\n"}},
               {kRcptFriend, {"250 2.1.5 Ok\r\n"}},
               {"DATA\r\n", {"354 End data with <CR><LF>.<CR><LF>\r\n"}},
               {"\r\n.\r\n", {"250 2.0.0 Ok: queued as ABC\r\n"}},
               {"QUIT\r\n", {"221 2.0.0 Bye\r\n"}}});
  EXPECT_EQ(run.questions.Asked(),
            (std::vector<std::string>{"EM:ACC,kid@home.test", "EM:MSG,o,TO:<friend@x.test>"}));
  EXPECT_EQ(run.toServer, "EHLO me\r\n" + kMail + kRcptFriend + "DATA\r\n" + body + "QUIT\r\n");
  EXPECT_EQ(run.toClient,
            "250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n"
            "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued as ABC\r\n221 2.0.0 Bye\r\n");
}

TEST(SmtpRelayTest, RefusalsAnswerThe533AndEndTheServersSide) {
  const std::string connection(kSmtpConnectionRefusal);
  const std::string recipient(kSmtpRecipientRefusal);
  struct Case {
    const char* what;
    std::string mail;
    std::vector<std::string> rcpts;
    ScriptedMailQuestions answers;
    std::vector<std::string> asked;
    std::string toServer;  // after the MAIL command
    std::string toClient;  // after the MAIL reply
  };
  std::vector<Case> cases;
  cases.push_back({"refused sender: the first RCPT gets the connection refusal",
                   kMail,
                   {kRcptFriend, kRcptOther},
                   ScriptedMailQuestions({"kid@home.test"}),
                   {"EM:ACC,kid@home.test"},
                   "QUIT\r\n",
                   connection + connection + "221 2.0.0 Bye\r\n"});
  cases.push_back({"a sender that cannot be read with certainty: blocked unasked",
                   "MAIL FROM:<\"kid\"@home.test>\r\n",
                   {kRcptFriend},
                   ScriptedMailQuestions(),
                   {},
                   "QUIT\r\n",
                   connection + "221 2.0.0 Bye\r\n"});
  cases.push_back({"second recipient refused, third gets the connection refusal",
                   kMail,
                   {kRcptFriend, kRcptStranger, kRcptOther},
                   ScriptedMailQuestions({}, {"stranger@"}),
                   {"EM:ACC,kid@home.test", "EM:MSG,o,TO:<friend@x.test>", "EM:MSG,o,TO:<stranger@x.test>"},
                   kRcptFriend + "QUIT\r\n",
                   "250 2.1.5 Ok\r\n" + recipient + connection + "221 2.0.0 Bye\r\n"});
  cases.push_back({"a recipient that cannot be read with certainty: refused unasked",
                   kMail,
                   {"RCPT TO:<friend@x.test>,<stranger@x.test>\r\n"},
                   ScriptedMailQuestions(),
                   {"EM:ACC,kid@home.test"},
                   "QUIT\r\n",
                   recipient + "221 2.0.0 Bye\r\n"});
  for (Case& c : cases) {
    std::string pipelined = c.mail;
    for (const std::string& rcpt : c.rcpts) pipelined += rcpt;
    // The pipelining client sends DATA too; it must not reach the server.
    pipelined += "DATA\r\nQUIT\r\n";
    SmtpRun run({pipelined},
                {{c.mail, {"250 2.1.0 Ok\r\n"}},
                 {kRcptFriend, {"250 2.1.5 Ok\r\n"}},
                 {"QUIT\r\n", {"221 2.0.0 Bye from the server\r\n"}}},
                std::move(c.answers));
    EXPECT_EQ(run.questions.Asked(), c.asked) << c.what;
    EXPECT_EQ(run.toServer, c.mail + c.toServer) << c.what;
    // DATA after the refusal gets the connection refusal as well.
    std::string expected = "250 2.1.0 Ok\r\n" + c.toClient;
    expected.insert(expected.size() - std::string("221 2.0.0 Bye\r\n").size(), connection);
    EXPECT_EQ(run.toClient, expected) << c.what;
    EXPECT_TRUE(run.serverShut) << c.what;
  }
}

TEST(SmtpRelayTest, CommandsAreReadAsTheServersReadThemAndAskedByTheAddressAlone) {
  struct Case {
    const char* what;
    std::string rcpt;
    std::string asked;
  };
  const std::vector<Case> cases = {
      {"tab after the verb", "RCPT\tTO:<stranger@x.test>\r\n", "EM:MSG,o,TO:<stranger@x.test>"},
      {"leading blank", " RCPT TO:<stranger@x.test>\r\n", "EM:MSG,o,TO:<stranger@x.test>"},
      {"bare address, any case", "rcpt to:Stranger@X.test\r\n", "EM:MSG,o,TO:<stranger@x.test>"},
      {"parameters name someone else", "RCPT TO:<stranger@x.test> ORCPT=rfc822;<friend@x.test>\r\n",
       "EM:MSG,o,TO:<stranger@x.test>"},
  };
  for (const Case& c : cases) {
    SmtpRun run({"MAIL\tFROM:<Kid@Home.test>\r\n" + c.rcpt + "DATA\r\n"}, {{"MAIL", {"250 2.1.0 Ok\r\n"}}},
                ScriptedMailQuestions({}, {"stranger@"}));
    EXPECT_EQ(run.questions.Asked(), (std::vector<std::string>{"EM:ACC,kid@home.test", c.asked})) << c.what;
    EXPECT_EQ(run.toServer, "MAIL FROM:<Kid@Home.test>\r\nQUIT\r\n") << c.what;
    EXPECT_EQ(run.toClient, "250 2.1.0 Ok\r\n" + std::string(kSmtpRecipientRefusal) +
                                std::string(kSmtpConnectionRefusal))
        << c.what;
  }
}

TEST(SmtpRelayTest, ALineSomeServerReadsOtherwiseIsRefused) {
  // A lone CR: a server that ends lines there would read a second command.
  SmtpRun run({"NOOP\rRCPT TO:<stranger@x.test>\r\nNOOP\r\n"}, {});
  EXPECT_EQ(run.toServer, "QUIT\r\n");
  EXPECT_EQ(run.toClient, std::string(kSmtpConnectionRefusal) + std::string(kSmtpConnectionRefusal));
  EXPECT_TRUE(run.questions.Asked().empty());
}

TEST(SmtpRelayTest, TheBodyEndsWhereTheServerEndsIt) {
  // A bare "\n.\n" ends data for Postfix; the relay makes it "\r\n.\r\n",
  // so the transaction hidden after it is read, and checked, as commands.
  const std::string smuggled = "MAIL FROM:<kid@home.test>\r\nRCPT TO:<stranger@x.test>\r\nDATA\r\nhidden\r\n.\r\n";
  SmtpRun run({kMail + kRcptFriend + "DATA\r\n", "Subject: hi\r\n\r\nvisible\n.\n" + smuggled + "QUIT\r\n"},
              {{kMail, {"250 2.1.0 Ok\r\n"}},
               {kRcptFriend, {"250 2.1.5 Ok\r\n"}},
               {"DATA\r\n", {"354 go\r\n"}},
               {"\r\n.\r\n", {"250 2.0.0 Ok: queued\r\n"}},
               {"MAIL FROM:<kid@home.test>\r\n", {"250 2.1.0 Ok\r\n"}}},
              ScriptedMailQuestions({}, {"stranger@"}));
  EXPECT_EQ(run.questions.Asked(),
            (std::vector<std::string>{"EM:ACC,kid@home.test", "EM:MSG,o,TO:<friend@x.test>", "EM:ACC,kid@home.test",
                                      "EM:MSG,o,TO:<stranger@x.test>"}));
  EXPECT_EQ(run.toServer, kMail + kRcptFriend + "DATA\r\nSubject: hi\r\n\r\nvisible\r\n.\r\n" +
                              "MAIL FROM:<kid@home.test>\r\nQUIT\r\n");
  // One reply for each command, in order.
  EXPECT_EQ(run.toClient, "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 go\r\n250 2.0.0 Ok: queued\r\n250 2.1.0 Ok\r\n" +
                              std::string(kSmtpRecipientRefusal) + std::string(kSmtpConnectionRefusal) +
                              std::string(kSmtpConnectionRefusal) + std::string(kSmtpConnectionRefusal) +
                              "221 2.0.0 Bye\r\n");
}

TEST(SmtpRelayTest, DataBodyEndsAtItsTerminatorOrIsSkippedAfterAnError) {
  struct Case {
    const char* what;
    std::vector<std::string> client;
    std::vector<Step> server;
    std::string toServer;
    std::string toClient;
  };
  const std::vector<Case> cases = {
      {"empty body",
       {"DATA\r\n", ".\r\n", "NOOP\r\n"},
       {{"DATA\r\n", {"354 go\r\n"}}, {".\r\n", {"250 queued\r\n"}}, {"NOOP\r\n", {"250 ok\r\n"}}},
       "DATA\r\n.\r\nNOOP\r\n",
       "354 go\r\n250 queued\r\n250 ok\r\n"},
      {"terminator split three ways",
       {"DATA\r\n", "x\r", "\n.", "\r\nNOOP\r\n"},
       {{"DATA\r\n", {"354 go\r\n"}}, {"x\r\n.\r\n", {"250 queued\r\n"}}, {"NOOP\r\n", {"250 ok\r\n"}}},
       "DATA\r\nx\r\n.\r\nNOOP\r\n",
       "354 go\r\n250 queued\r\n250 ok\r\n"},
      {"DATA refused: no body, no second reply",
       {"DATA\r\n", "NOOP\r\n"},
       {{"DATA\r\n", {"554 5.5.1 No valid recipients\r\n"}}, {"NOOP\r\n", {"250 ok\r\n"}}},
       "DATA\r\nNOOP\r\n",
       "554 5.5.1 No valid recipients\r\n250 ok\r\n"},
  };
  for (const Case& c : cases) {
    SmtpRun run(c.client, c.server);
    EXPECT_EQ(run.toServer, c.toServer) << c.what;
    EXPECT_EQ(run.toClient, c.toClient) << c.what;
  }
}

TEST(SmtpRelayTest, WhatALineRelayCannotCarryIsRefusedAndNotAdvertised) {
  SmtpRun run({"EHLO me\r\nSTARTTLS\r\nBDAT 5 LAST\r\nhello", "NOOP " + std::string(600, 'n') + "\r\nNOOP\r\n"},
              {{"EHLO me\r\n", {"250-mx.test\r\n250-STARTTLS\r\n250-PIPELINING\r\n250-BINARYMIME\r\n250 CHUNKING\r\n"}},
               {"NOOP\r\n", {"250 ok\r\n"}}});
  EXPECT_EQ(run.toServer, "EHLO me\r\nNOOP\r\n");
  EXPECT_EQ(run.toClient, "250-mx.test\r\n250 PIPELINING\r\n" + std::string(kSmtpStartTlsRefused) +
                              std::string(kSmtpBdatRefused) + std::string(kSmtpLineTooLong) + "250 ok\r\n");
}

TEST(SmtpRelayTest, MultiLineGreetingAndSaslLinesPass) {
  // A SASL response longer than a command line may be is still relayed.
  const std::string response = std::string(700, 'Q') + "\r\n";
  SmtpRun run({"AUTH LOGIN\r\n", response, "NOOP\r\n"},
              {{"AUTH LOGIN\r\n", {"334 VXNlcm5hbWU6\r\n"}}, {response, {"235 2.7.0 ok\r\n"}}, {"NOOP\r\n", {"250 ok\r\n"}}},
              {}, {"220-mx.test\r\n", "220 ESMTP\r\n"});
  EXPECT_EQ(run.toServer, "AUTH LOGIN\r\n" + response + "NOOP\r\n");
  EXPECT_EQ(run.timeline->SentTo("<client"), "220-mx.test\r\n220 ESMTP\r\n334 VXNlcm5hbWU6\r\n235 2.7.0 ok\r\n250 ok\r\n");
}

}  // namespace
}  // namespace core::service::mail
