// netwedge carrying real programs' traffic: ping and curl from the test's
// namespace reach nginx through the driver's virtual miniport, its client
// chain and its card on a veth pair.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
    return "curl -s -f --max-time 120 -o " + to.string() + " http://" + kServerAddress + ":" +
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
