// What a sink does with each datagram: the sender check and the size come
// first, a refusal is counted in a log line, and the three broadcasts each
// reach their action once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/sink/sink_broadcast.h"
#include "platform/sink/sink_folder.h"
#include "platform/sink/sink_message.h"
#include "sockfilter/sink/message_sink.h"

namespace sockfilter {
namespace {

namespace sink = platform::sink;

struct Recorder {
  std::vector<std::string> actions;
  std::vector<std::string> log;

  MessageSink Make(sink::SenderVerdict verdict) {
    SinkActions actions;
    actions.programPath = [] { return std::string("/usr/bin/program"); };
    actions.dropConnections = [this] {
      this->actions.push_back("drop");
      return 1;
    };
    actions.refreshUserData = [this] { this->actions.push_back("refresh"); };
    return MessageSink(
        std::move(actions), [verdict](const sink::SinkDatagram&) { return verdict; },
        [this](const std::string& line) { log.push_back(line); });
  }
};

sink::SinkDatagram Datagram(std::size_t size, std::optional<std::uint32_t> message) {
  sink::SinkDatagram datagram;
  datagram.size = size;
  datagram.message = message;
  datagram.credentialsKnown = true;
  datagram.pid = 4242;
  datagram.uid = 1001;
  return datagram;
}

TEST(MessageSink, AcceptedBroadcastsActAndEverythingElseIsOnlyCounted) {
  struct Case {
    const char* what;
    sink::SenderVerdict verdict;
    sink::SinkDatagram datagram;
    std::vector<std::string> actions;
    std::string answer;
    const char* logged;  // the reason in the log line; null: no line
  };
  const Case cases[] = {
      {"ping", sink::SenderVerdict::kAccepted, Datagram(4, sink::kSinkPing), {},
       std::string(sink::kPingAnswerPrefix) + "/usr/bin/program", nullptr},
      {"drop", sink::SenderVerdict::kAccepted, Datagram(4, sink::kSinkDropConnections), {"drop"}, "", nullptr},
      {"refresh", sink::SenderVerdict::kAccepted, Datagram(4, sink::kSinkRefreshUserData), {"refresh"}, "", nullptr},
      {"another number", sink::SenderVerdict::kAccepted, Datagram(4, 0xAF03), {}, "", nullptr},
      {"wrong size", sink::SenderVerdict::kAccepted, Datagram(5, std::nullopt), {}, "", "wrong size"},
      {"another user", sink::SenderVerdict::kOtherUser, Datagram(4, sink::kSinkDropConnections), {}, "",
       "another user"},
      {"not the client", sink::SenderVerdict::kNotClient, Datagram(4, sink::kSinkRefreshUserData), {}, "",
       "not the client"},
      {"no credentials", sink::SenderVerdict::kNoCredentials, Datagram(4, sink::kSinkPing), {}, "",
       "no credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    MessageSink messageSink = recorder.Make(c.verdict);
    EXPECT_EQ(messageSink.Handle(c.datagram), c.answer);
    EXPECT_EQ(recorder.actions, c.actions);
    if (c.logged == nullptr) {
      EXPECT_TRUE(recorder.log.empty());
      EXPECT_EQ(messageSink.Refused(), 0u);
      continue;
    }
    // A second one counts on.
    messageSink.Handle(c.datagram);
    ASSERT_EQ(recorder.log.size(), 2u);
    EXPECT_NE(recorder.log[0].find(c.logged), std::string::npos) << recorder.log[0];
    EXPECT_NE(recorder.log[0].find("pid 4242, uid 1001"), std::string::npos) << recorder.log[0];
    EXPECT_NE(recorder.log[1].find("2 refused so far"), std::string::npos) << recorder.log[1];
    EXPECT_EQ(messageSink.Refused(), 2u);
  }
}

TEST(MessageSink, ServesASocketAndAnswersThePingOnTheSendersAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the runtime folder of uid 0)";
  const std::filesystem::path runtime = platform::folders::UnderRoot("/run/user/0");
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  platform::UniqueFd folder;
  ASSERT_EQ(sink::OpenSinkFolder(0, true, folder), sink::SinkFolderResult::kOk);
  sink::SinkSocket socket = sink::SinkSocket::Bind(folder.Get(), "7001");
  ASSERT_TRUE(socket.Valid());
  Recorder recorder;
  MessageSink messageSink = recorder.Make(sink::SenderVerdict::kAccepted);
  std::thread serving([&] { messageSink.Serve(socket); });
  const sink::BroadcastOutcome outcome = sink::BroadcastToSinks(0, sink::kSinkPing, std::chrono::seconds(30));
  EXPECT_EQ(outcome.reached, 1);
  ASSERT_EQ(outcome.answers.size(), 1u);
  EXPECT_EQ(outcome.answers[0].text, std::string(sink::kPingAnswerPrefix) + "/usr/bin/program");
  // The serving thread ends when its socket does.
  shutdown(socket.Descriptor(), SHUT_RDWR);
  serving.join();
}

}  // namespace
}  // namespace sockfilter
