#include "core/service/mail/pop3_relay.h"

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

const std::string kGreeting = "+OK Dovecot ready.\r\n";

// One conversation, run to its end on the test's thread.
struct Pop3Run {
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  ScriptedPeer* client = nullptr;
  ScriptedPeer* server = nullptr;
  ScriptedMailQuestions questions;

  Pop3Run(std::vector<std::string> clientChunks, std::vector<Step> serverScript, ScriptedMailQuestions answers = {})
      : questions(std::move(answers)) {
    serverScript.insert(serverScript.begin(), Step{"", {kGreeting}});
    auto serverPeer = std::make_unique<ScriptedPeer>(timeline, "server", std::move(serverScript));
    server = serverPeer.get();
    ScriptedConnector connector(std::move(serverPeer));
    auto clientPeer = std::make_unique<ScriptedPeer>(timeline, "client", std::vector<Step>{{"", clientChunks}});
    client = clientPeer.get();
    CPOP3SocketThread relay(std::move(clientPeer), questions, connector,
                            platform::tcp::Destination{"192.0.2.10", 110});
    relay.Run();
    toClient = timeline->SentTo("<client");
    toServer = timeline->SentTo("<server");
    serverShut = server->WasShut();
    clientShut = client->WasShut();
    client = server = nullptr;  // gone with the relay
  }
  bool clientShut = false;
  std::string toClient;
  std::string toServer;
  bool serverShut = false;
};

TEST(Pop3RelayTest, AccountCheckOnEveryKindOfLogin) {
  const std::string plain = "AGFsaWNlAHNlY3JldA==";  // "\0alice\0secret"
  struct Case {
    const char* what;
    std::vector<std::string> client;
    std::vector<std::string> asked;
    bool blocked;
    std::string toServer;  // after the greeting, when not blocked
    std::vector<Step> server;
  };
  const std::vector<Case> cases = {
      {"USER approved", {"USER kid\r\n"}, {"EM:ACC,kid"}, false, "USER kid\r\n", {{"USER kid\r\n", {"+OK\r\n"}}}},
      {"USER refused", {"USER alice\r\n"}, {"EM:ACC,alice"}, true, "", {}},
      // Asked as the server logs in: folded, whatever blanks surround it.
      {"USER refused in capitals after blanks", {" \tUSER\tALICE \r\n"}, {"EM:ACC,alice"}, true, "", {}},
      {"APOP refused", {"APOP Alice 0123456789abcdef\r\n"}, {"EM:ACC,alice"}, true, "", {}},
      {"AUTH PLAIN on one line", {"AUTH PLAIN " + plain + "\r\n"}, {"EM:ACC,alice"}, true, "", {}},
      {"AUTH PLAIN with tabs", {"auth\tplain\t" + plain + "\r\n"}, {"EM:ACC,alice"}, true, "", {}},
      {"AUTH PLAIN then credentials", {"AUTH PLAIN\r\n", plain + "\r\n"}, {"EM:ACC,alice"}, true, "AUTH PLAIN\r\n",
       {{"AUTH PLAIN\r\n", {"+ \r\n"}}}},
      // A trailing blank is no empty initial response: the server prompts.
      {"AUTH PLAIN and a blank, then credentials", {"AUTH PLAIN \r\n", plain + "\r\n"}, {"EM:ACC,alice"}, true,
       "AUTH PLAIN\r\n", {{"AUTH PLAIN\r\n", {"+ \r\n"}}}},
      {"AUTH LOGIN refused unasked", {"AUTH LOGIN\r\n"}, {}, true, "", {}},
      {"AUTH CRAM-MD5 refused unasked", {"AUTH CRAM-MD5\r\n"}, {}, true, "", {}},
      {"credentials that are no strict base64", {"AUTH PLAIN\r\n", "AGFsaWNlAHNlY3JldA\r\n"}, {}, true,
       "AUTH PLAIN\r\n", {{"AUTH PLAIN\r\n", {"+ \r\n"}}}},
      {"a line some server reads otherwise", {std::string("RETR\0 1\r\n", 9)}, {}, true, "", {}},
  };
  for (const Case& c : cases) {
    Pop3Run run(c.client, c.server, ScriptedMailQuestions({"alice"}));
    EXPECT_EQ(run.questions.Asked(), c.asked) << c.what;
    if (c.blocked) {
      EXPECT_TRUE(run.toClient.ends_with(kPop3AccountBlocked)) << c.what;
      EXPECT_EQ(run.toServer, c.toServer + "quit\r\n") << c.what;
      EXPECT_TRUE(run.serverShut) << c.what;
    } else {
      EXPECT_EQ(run.toServer, c.toServer) << c.what;
      EXPECT_EQ(run.toClient, kGreeting + "+OK\r\n") << c.what;
    }
  }
}

TEST(Pop3RelayTest, AfterARefusedAccountTheQuitAnswerIsDroppedAndCommandsAreAnsweredLocally) {
  // The client pipelines its whole login; the server would answer the
  // forced quit, but nothing of it may reach the client.
  Pop3Run run({"USER alice\r\nPASS pw\r\nSTAT\r\nQUIT\r\n"}, {{"quit\r\n", {"+OK Logging out.\r\n"}}},
              ScriptedMailQuestions({"alice"}));
  EXPECT_EQ(run.toClient,
            kGreeting + std::string(kPop3AccountBlocked) + std::string(kPop3AccountBlocked) +
                std::string(kPop3AccountBlocked) + "+OK\r\n");
  EXPECT_EQ(run.toServer, "quit\r\n");
}

TEST(Pop3RelayTest, PipelinedCommandsAreAnsweredInStep) {
  // Every command in one chunk; the answers come split at odd places.
  Pop3Run run({"USER kid\r\nPASS pw\r\nLIST\r\nUIDL 1\r\nQUIT\r\n"},
              {{"USER kid\r\n", {"+OK\r\n"}},
               {"PASS pw\r\n", {"+OK Logged in.\r\n"}},
               {"LIST\r\n", {"+OK 2 messages\r\n1 120\r", "\n2 200\r\n.", "\r\n"}},
               {"UIDL 1\r\n", {"+OK 1 uid-1\r\n"}},
               {"QUIT\r\n", {"+OK Bye\r\n"}}});
  EXPECT_EQ(run.toServer, "USER kid\r\nPASS pw\r\nLIST\r\nUIDL 1\r\nQUIT\r\n");
  EXPECT_EQ(run.toClient, kGreeting + "+OK\r\n+OK Logged in.\r\n+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n" +
                              "+OK 1 uid-1\r\n+OK Bye\r\n");
  EXPECT_TRUE(run.clientShut);
}

TEST(Pop3RelayTest, ErrorAnswerToRetrOrTopPassesUnchanged) {
  for (const std::string command : {"RETR 9\r\n", "TOP 9 0\r\n"}) {
    Pop3Run run({command, "NOOP\r\n"}, {{command, {"-ERR There's no message 9.\r\n"}}, {"NOOP\r\n", {"+OK\r\n"}}});
    EXPECT_EQ(run.toClient, kGreeting + "-ERR There's no message 9.\r\n+OK\r\n") << command;
    EXPECT_TRUE(run.questions.Asked().empty()) << command;
  }
}

TEST(Pop3RelayTest, MessageIsHeldUntilItsSenderLineThenPassedOrReplacedAtFullLength) {
  // The From line arrives in the third chunk.
  const std::vector<std::string> chunks = {"+OK 120 octets\r\nReceived: fr", "om mx.test\r\nX-Pad: " + std::string(400, 'p') + "\r\nSubject: hello\r\nFr",
                                           "om: Friend <friend@x.test>\r\n\r\nbody line\r\n",
                                           "..dot-stuffed line\r\n" + std::string(400, 'b') + "\r\n.\r\n"};
  std::string answer;
  for (const std::string& chunk : chunks) answer += chunk;
  for (const bool blocked : {false, true}) {
    Pop3Run run({"RETR 1\r\n"}, {{"RETR 1\r\n", chunks}},
                ScriptedMailQuestions({}, blocked ? std::vector<std::string>{"friend@x.test"}
                                                  : std::vector<std::string>{}));
    EXPECT_EQ(run.questions.Asked(), std::vector<std::string>{"EM:MSG,i,From: <friend@x.test>"});
    // Nothing went to the client before the third server chunk.
    std::vector<std::string> order;
    for (const auto& [what, bytes] : run.timeline->events) {
      if (what == "server>" || (what == "<client" && bytes != kGreeting)) order.push_back(what);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"server>", "server>", "server>", "server>", "<client", "server>",
                                               "<client"}))
        << blocked;
    const std::string got = run.toClient.substr(kGreeting.size());
    if (!blocked) {
      EXPECT_EQ(got, answer);
    } else {
      EXPECT_EQ(got.size(), answer.size());
      EXPECT_TRUE(got.starts_with("+OK\r\nTo: \"Kinshield User\"\r\n")) << got;
      EXPECT_NE(got.find("A message from <friend@x.test> was blocked."), std::string::npos);
      EXPECT_TRUE(got.ends_with("\r\n.\r\n"));
      EXPECT_EQ(got.find("\r\n.\r\n"), got.size() - 5) << "one terminator only";
    }
  }
}

TEST(Pop3RelayTest, BlankedMessageEndsWithOneTerminatorWhereverItIsSplit) {
  // The sender line and enough bytes for the notice come first.
  const std::string answer = "+OK\r\nFrom: <spam@x.test>\r\n\r\n" + std::string(600, 'x') + "\r\n.\r\n";
  for (std::size_t cut = answer.size() - 5; cut < answer.size(); ++cut) {
    Pop3Run run({"RETR 1\r\n"}, {{"RETR 1\r\n", {answer.substr(0, 400), answer.substr(400, cut - 400), answer.substr(cut)}}},
                ScriptedMailQuestions({}, {"spam@x.test"}));
    const std::string got = run.toClient.substr(kGreeting.size());
    EXPECT_EQ(got.size(), answer.size()) << cut;
    EXPECT_EQ(got.find("\r\n.\r\n"), got.size() - 5) << cut;
    EXPECT_TRUE(got.ends_with("       \r\n.\r\n")) << cut;
  }
}

TEST(Pop3RelayTest, AnswerWithoutAReadableSenderBecomesTheNotice) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"sender in the body only", {"+OK\r\nSubject: x\r\n\r\nFrom: Friend <friend@x.test>\r\n.\r\n"}},
      {"two senders", {"+OK\r\nFrom: friend@x.test\r\nfrom: spammer@y.test\r\n\r\nhi\r\n.\r\n"}},
      {"server closes midway", {"+OK\r\nSubject: x\r\n"}},
  };
  for (const Case& c : cases) {
    Pop3Run run({"RETR 1\r\n"}, {{"RETR 1\r\n", c.chunks}});
    EXPECT_TRUE(run.questions.Asked().empty()) << c.what;
    const std::string got = run.toClient.substr(kGreeting.size());
    EXPECT_NE(got.find("A message from <UNKOWN> was blocked."), std::string::npos) << c.what;
    EXPECT_TRUE(got.ends_with("\r\n.\r\n")) << c.what;
    EXPECT_EQ(got.find("friend@"), std::string::npos) << c.what;
  }
}

TEST(Pop3RelayTest, SenderIsAskedByItsAddressAloneWhateverItsFieldLooksLike) {
  struct Case {
    std::string header;
    std::string asked;
  };
  const std::vector<Case> cases = {
      {"FROM: <Friend@X.test>", "EM:MSG,i,From: <friend@x.test>"},
      {"from:\r\n Friend <friend@x.test>", "EM:MSG,i,From: <friend@x.test>"},
      {"From: \"friend@x.test\" <spammer@y.test>", "EM:MSG,i,From: <spammer@y.test>"},
  };
  for (const Case& c : cases) {
    Pop3Run run({"TOP 1 0\r\n"}, {{"TOP 1 0\r\n", {"+OK\r\n" + c.header + "\r\n\r\n.\r\n"}}});
    EXPECT_EQ(run.questions.Asked(), std::vector<std::string>{c.asked}) << c.header;
  }
}

TEST(Pop3RelayTest, UnknownCommandsAreAnsweredHereAndNeverReachTheServer) {
  // A server that answered XTND with many lines would put every later
  // answer out of step, the rest of a message among them.
  Pop3Run run({"XTND XLST\r\nNOOP\r\n"}, {{"NOOP\r\n", {"+OK\r\n"}}});
  EXPECT_EQ(run.toServer, "NOOP\r\n");
  EXPECT_EQ(run.toClient, kGreeting + std::string(kPop3UnknownCommand) + "+OK\r\n");
}

TEST(Pop3RelayTest, TlsIsRefusedAndLeftOutOfTheCapabilities) {
  Pop3Run run({"CAPA\r\nSTLS\r\n"}, {{"CAPA\r\n", {"+OK\r\nCAPA\r\nTOP\r\nSTLS\r\nSASL PLAIN\r\n.\r\n"}}});
  EXPECT_EQ(run.toClient, kGreeting + "+OK\r\nCAPA\r\nTOP\r\nSASL PLAIN\r\n.\r\n" + std::string(kPop3StlsRefused));
  EXPECT_EQ(run.toServer, "CAPA\r\n");
}

TEST(Pop3RelayTest, TheCapabilityListIsPassedOnLineByLineNotCollected) {
  // However long the list, the first lines reach the client before the
  // server's last chunk is read.
  std::vector<std::string> chunks = {"+OK\r\nTOP\r\n"};
  for (int i = 0; i < 50; ++i) chunks.push_back("X-CAP-" + std::to_string(i) + " " + std::string(1000, 'c') + "\r\n");
  chunks.push_back("STLS\r\n.\r\n");
  Pop3Run run({"CAPA\r\n"}, {{"CAPA\r\n", chunks}});
  std::size_t firstSent = 0, lastRead = 0;
  for (std::size_t i = 0; i < run.timeline->events.size(); ++i) {
    const auto& [what, bytes] = run.timeline->events[i];
    if (what == "<client" && bytes == "TOP\r\n" && firstSent == 0) firstSent = i;
    if (what == "server>" && bytes.ends_with(".\r\n")) lastRead = i;
  }
  EXPECT_LT(firstSent, lastRead);
  EXPECT_TRUE(run.toClient.ends_with("X-CAP-49 " + std::string(1000, 'c') + "\r\n.\r\n"));
  EXPECT_EQ(run.toClient.find("STLS"), std::string::npos);
}

TEST(Pop3RelayTest, OverlongLinesAreRefusedLocally) {
  Pop3Run run({"NOOP " + std::string(300, 'a') + "\r\n", std::string(1200, 'b'), "\r\nNOOP\r\n"},
              {{"NOOP\r\n", {"+OK\r\n"}}});
  EXPECT_EQ(run.toClient, kGreeting + std::string(kPop3LineTooLong) + std::string(kPop3LineTooLong) + "+OK\r\n");
  EXPECT_EQ(run.toServer, "NOOP\r\n");
}

TEST(Pop3RelayTest, WithoutAKeptRecordNoServerIsContacted) {
  auto timeline = std::make_shared<Timeline>();
  ScriptedConnector connector;
  ScriptedMailQuestions questions;
  auto client = std::make_unique<ScriptedPeer>(timeline, "client", std::vector<Step>{{"", {"USER kid\r\n"}}});
  ScriptedPeer* clientPeer = client.get();
  CPOP3SocketThread relay(std::move(client), questions, connector, std::nullopt);
  relay.Run();
  EXPECT_TRUE(connector.Asked().empty());
  EXPECT_TRUE(clientPeer->WasShut());
}

}  // namespace
}  // namespace core::service::mail
