#include "core/service/mail/server_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service/mail/testing/scripted_mail_peers.h"

namespace core::service::mail {
namespace {

TEST(ServerHeaderTest, ReadsOnlyAPlainDottedAddress) {
  using S = ServerHeaderState;
  struct Case {
    std::string text;
    S state;
    bool relayable;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", S::Complete, true},
      {"8.8.8.8", S::Complete, true},
      {"223.255.255.255", S::Complete, true},
      {"", S::Partial, false},
      {"192", S::Partial, false},
      {"192.0.2.", S::Partial, false},
      {"192.0.2.7.", S::Invalid, false},
      {"192.0.2.7.1", S::Invalid, false},
      {"256.0.0.1", S::Invalid, false},
      {"1920.0.2.7", S::Invalid, false},
      {"192..2.7", S::Invalid, false},
      {".192.0.2", S::Invalid, false},
      {"010.0.0.1", S::Invalid, false},  // octal to some readers
      {"192.0.2.7:110", S::Invalid, false},
      {"192.0.2.7\r\n", S::Invalid, false},
      {"-1.0.0.1", S::Invalid, false},
      {std::string("192.0\0.2", 8), S::Invalid, false},
      {"127.0.0.1", S::Complete, false},
      {"0.0.0.0", S::Complete, false},
      {"0.1.2.3", S::Complete, false},
      {"224.0.0.1", S::Complete, false},
      {"255.255.255.255", S::Complete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseServerHeader(c.text), c.state);
    EXPECT_EQ(IsRelayableServer(c.text), c.relayable);
  }
}

TEST(ServerHeaderTest, ReadsTheAddressAsItComes) {
  using testing::ScriptedPeer;
  using testing::Timeline;
  struct Case {
    std::vector<std::string> receives;
    std::optional<std::string> server;
  };
  const std::vector<Case> cases = {
      {{"192.0.2.7"}, "192.0.2.7"},
      {{"19", "2.0.", "2.7"}, "192.0.2.7"},
      {{"192.0.2"}, std::nullopt},          // then the end
      {{"127.0.0.1"}, std::nullopt},        // this host
      {{"QUIT\r\n"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedPeer client(std::make_shared<Timeline>(), "client", {{"", c.receives}});
    EXPECT_EQ(ReadServerHeader(client), c.server) << (c.receives.empty() ? "" : c.receives[0]);
  }
}

}  // namespace
}  // namespace core::service::mail
