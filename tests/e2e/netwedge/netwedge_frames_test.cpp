// netwedge carrying real programs' traffic: ping and curl from the test's
// namespace reach nginx through the driver's virtual miniport, its client
// chain and its card on a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/e2e/netwedge/wedge_network.h"
#include "tests/testkit/test_root.h"

namespace wedgetest {
namespace {

constexpr std::size_t kDownloadBytes = 50u << 20;

class NetwedgeFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_network = new WedgeNetwork;
    s_why = s_network->Build(testkit::MakeTempDir("wedge"), kDownloadBytes);
  }
  static void TearDownTestSuite() {
    delete s_network;
    s_network = nullptr;
  }
  void SetUp() override { ASSERT_EQ(s_why, ""); }

  static std::string Curl(const std::string& path, const std::filesystem::path& to) {
    // Bounded by a stall, not a share of the machine: a busy machine takes
    // minutes over the whole download but never two without a byte.
    return "curl -s -f --speed-limit 1 --speed-time 120 -o " + to.string() + " http://" + kServerAddress + ":" +
           std::to_string(kServerPort) + path;
  }
  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static WedgeNetwork* s_network;
  static std::string s_why;
};
WedgeNetwork* NetwedgeFrames::s_network = nullptr;
std::string NetwedgeFrames::s_why;

TEST_F(NetwedgeFrames, WithoutClientsPingAndDownloadPassByteForByte) {
  WedgeHost host;
  ASSERT_EQ(host.Start(KS_WEDGEHOST_PROGRAM, *s_network, /*dropIcmp=*/false), "");
  EXPECT_EQ(RunCommand(std::string("ping -q -c 3 -W 5 ") + kServerAddress + " > /dev/null"), 0);
  const auto got = s_network->folder() / "got.bin";
  ASSERT_EQ(RunCommand(Curl("/big.bin", got)), 0);
  const std::string sent = ReadAll(s_network->folder() / "www" / "big.bin");
  const std::string received = ReadAll(got);
  EXPECT_EQ(received.size(), kDownloadBytes);
  EXPECT_TRUE(received == sent) << "the 50 MB download differs from the file served";
  EXPECT_EQ(host.Stop(), 0);
}

using Frame = std::vector<std::uint8_t>;

// An IPv4 frame of `protocol` tagged for VLAN 5 (priority 2), marked with
// `marker` so that it can be told from what else the namespaces send. The
// addresses need not be right: nothing but the driver and the packet
// sockets ever look at it.
Frame TaggedFrame(const platform::netdev::MacAddress& to, std::uint8_t protocol, std::uint8_t marker) {
  Frame frame(to.begin(), to.end());
  for (std::uint8_t b : {0x02, 0x00, 0x00, 0x00, 0x00, 0xb0, 0x81, 0x00, 0x40, 0x05, 0x08, 0x00}) frame.push_back(b);
  for (std::uint8_t b : {0x45, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x40}) frame.push_back(b);
  frame.push_back(protocol);
  for (std::uint8_t b : {0x00, 0x00, 0x0a, 0x4f, 0x00, 0x02, 0x0a, 0x4f, 0x00, 0x01}) frame.push_back(b);
  for (std::uint8_t b : {std::uint8_t{0x6b}, std::uint8_t{0x73}, std::uint8_t{0x76}, marker}) frame.push_back(b);
  while (frame.size() < 64) frame.push_back(0);
  return frame;
}

// The markers of the marked frames `port` receives until `last` comes
// (bounded), and that frame.
Frame ReceiveUntil(platform::netdev::FramePort& port, std::uint8_t last, std::vector<std::uint8_t>& markers) {
  std::vector<std::uint8_t> buffer(9100);
  for (int tries = 0; tries < 300; ++tries) {
    const long n = port.Receive(buffer.data(), buffer.size(), 100);
    if (n <= 0) continue;
    const Frame frame(buffer.begin(), buffer.begin() + n);
    for (std::size_t at = 12; at + 3 < frame.size(); ++at) {
      if (frame[at] != 0x6b || frame[at + 1] != 0x73 || frame[at + 2] != 0x76) continue;
      markers.push_back(frame[at + 3]);
      if (frame[at + 3] == last) return frame;
    }
  }
  return {};
}

// Linux takes an 802.1Q tag out of a frame it receives; the driver must
// still get the frame as it was on the wire. Tagged frames cross with their
// tag both ways, and the client judges them by what the tag carries: a
// tagged ICMP frame is dropped (the VLAN link header is read through), a
// tagged frame of another protocol passes.
TEST_F(NetwedgeFrames, TaggedFramesCrossTaggedAndTheClientJudgesWhatTheyCarry) {
  WedgeHost host;
  ASSERT_EQ(host.Start(KS_WEDGEHOST_PROGRAM, *s_network, /*dropIcmp=*/true), "");
  std::string error;
  platform::netdev::FramePort server = platform::netdev::FramePort::OpenDeviceIn(s_network->serverNamespace(), "vethB", &error);
  ASSERT_TRUE(server.Valid()) << error;
  platform::netdev::FramePort tap = platform::netdev::FramePort::OpenDevice("wedge0", &error);
  ASSERT_TRUE(tap.Valid()) << error;
  platform::netdev::MacAddress tapAddress{};
  ASSERT_TRUE(platform::netdev::ReadMacAddress("wedge0", &tapAddress));
  const platform::netdev::MacAddress serverAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0xb1};
  const struct {
    const char* what;
    platform::netdev::FramePort* from;
    platform::netdev::FramePort* to;
    platform::netdev::MacAddress destination;
    std::uint8_t first;
    std::uint8_t second;
  } cases[] = {
      {"from the wire", &server, &tap, tapAddress, 1, 2},
      {"from the system", &tap, &server, serverAddress, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame icmp = TaggedFrame(c.destination, 1, c.first);
    const Frame udp = TaggedFrame(c.destination, 17, c.second);
    ASSERT_TRUE(c.from->Send(icmp.data(), icmp.size()));
    ASSERT_TRUE(c.from->Send(udp.data(), udp.size()));
    std::vector<std::uint8_t> markers;
    EXPECT_EQ(ReceiveUntil(*c.to, c.second, markers), udp);
    EXPECT_EQ(std::count(markers.begin(), markers.end(), c.first), 0) << "the tagged ICMP frame was not dropped";
  }
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(NetwedgeFrames, AClientThatDropsIcmpStopsPingButNotTheWebPage) {
  WedgeHost host;
  ASSERT_EQ(host.Start(KS_WEDGEHOST_PROGRAM, *s_network, /*dropIcmp=*/true), "");
  const auto page = s_network->folder() / "page.html";
  ASSERT_EQ(RunCommand(Curl("/index.html", page)), 0);
  EXPECT_EQ(ReadAll(page), "<html>behind the wedge</html>\n");
  EXPECT_NE(RunCommand(std::string("ping -q -c 2 -W 2 ") + kServerAddress + " > /dev/null"), 0);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace wedgetest
