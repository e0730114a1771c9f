// Frames through a packet socket as they were on the wire: an 802.1Q tag
// that the kernel takes out on receipt is put back, untagged frames come
// through unchanged. Run on a veth pair in a network namespace of the test's
// own.
#include "platform/netdev/frame_port.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/netfilter/testing/netns_testing.h"

namespace platform::netdev {
namespace {

using Frame = std::vector<std::uint8_t>;

Frame MakeFrame(const std::vector<std::uint8_t>& afterAddresses, std::uint8_t marker) {
  Frame frame = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  frame.insert(frame.end(), afterAddresses.begin(), afterAddresses.end());
  // An IPv4 header's worth of bytes, then a marker that tells the test's
  // frames from anything else the namespace sends.
  for (int i = 0; i < 20; ++i) frame.push_back(static_cast<std::uint8_t>(0x45 + i));
  frame.push_back(0x6b);
  frame.push_back(marker);
  while (frame.size() < 60) frame.push_back(0);
  return frame;
}

// The next frame on `port` with the marker, or nothing within a bound.
Frame NextMarked(FramePort& port, std::uint8_t marker) {
  std::vector<std::uint8_t> buffer(9100);
  for (int tries = 0; tries < 200; ++tries) {
    const long n = port.Receive(buffer.data(), buffer.size(), 100);
    if (n <= 0) continue;
    const Frame frame(buffer.begin(), buffer.begin() + n);
    for (std::size_t at = 12; at + 1 < frame.size(); ++at) {
      if (frame[at] == 0x6b && frame[at + 1] == marker) return frame;
    }
  }
  return {};
}

TEST(FramePort, TaggedFramesArriveTaggedAndOthersUnchanged) {
  const std::string& why = platform::netfilter::testing::EnterPrivateNetwork();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("ip link add fpA type veth peer name fpB && ip link set fpA up && ip link set fpB up"), 0);
  std::string error;
  ASSERT_TRUE(DisableOffloads("fpA", &error)) << error;
  ASSERT_TRUE(DisableOffloads("fpB", &error)) << error;
  FramePort sender = FramePort::OpenDevice("fpA", &error);
  ASSERT_TRUE(sender.Valid()) << error;
  FramePort receiver = FramePort::OpenDevice("fpB", &error);
  ASSERT_TRUE(receiver.Valid()) << error;
  const struct {
    const char* what;
    std::vector<std::uint8_t> afterAddresses;
    std::uint8_t marker;
  } cases[] = {
      {"802.1Q, VLAN 5, priority 3", {0x81, 0x00, 0x60, 0x05, 0x08, 0x00}, 1},
      {"802.1Q, VLAN 0 (priority only)", {0x81, 0x00, 0x20, 0x00, 0x08, 0x00}, 2},
      {"untagged IPv4", {0x08, 0x00}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame frame = MakeFrame(c.afterAddresses, c.marker);
    ASSERT_TRUE(sender.Send(frame.data(), frame.size()));
    EXPECT_EQ(NextMarked(receiver, c.marker), frame);
  }
}

}  // namespace
}  // namespace platform::netdev
