// Large downloads through the core, end to end: the bodies of the server's
// answers arrive whole and in order, they go on without a chunk callback for
// every piece, and the request after them on the same kept-alive connection
// is still put to the user's client.
//
// Needs root (a network namespace, nftables, another uid); skips with the
// reason where it cannot run.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/core_e2e_support.h"
#include "tests/httpserver/http_server.h"

namespace {

using namespace e2e;

// Bytes that differ from place to place, so that a lost, repeated or
// swapped piece shows.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST_F(CoreTrafficTest, LargeDownloadsArriveWholeAndTheNextRequestIsStillAsked) {
  const std::string big = Pattern(24u << 20, 7);
  const std::string small = Pattern(3u << 20, 11);
  testkit::HttpServer server({{"/big.bin", big}, {"/small.bin", small}});
  std::string error;
  const std::string origin = platform::netfilter::testing::kOriginIpv4;
  ASSERT_TRUE(server.Start(0, &error, origin)) << error;
  const std::string base = "http://" + origin + ":" + std::to_string(server.port());
  const std::size_t inspectedBefore = CountOf(ReadFile(m_at.journal), "InspectInbound len=");

  // One kept-alive connection: the second request follows the first body.
  const auto run = e2e::RunAs(m_at.uid, {"/usr/bin/curl", "-s", "--max-time", "90", base + "/big.bin",
                                        base + "/small.bin"},
                              Environment(), std::chrono::seconds(100));
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.output.size(), big.size() + small.size());
  EXPECT_TRUE(run.output.compare(0, big.size(), big) == 0) << "the first body differs";
  EXPECT_TRUE(run.output.compare(big.size(), small.size(), small) == 0) << "the second body differs";

  const std::string questions = Questions();
  EXPECT_NE(questions.find("/big.bin"), std::string::npos) << questions;
  EXPECT_NE(questions.find("/small.bin"), std::string::npos) << questions;
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /big.bin", "GET /small.bin"}));
  // A few chunks of each answer are inspected (its head, its last byte),
  // not the some 1,700 reads of its body.
  const std::string journal = ReadFile(m_at.journal);
  EXPECT_LT(CountOf(journal, "InspectInbound len=") - inspectedBefore, 100u);
  EXPECT_GE(CountOf(journal, "pass conn="), 2u);
}

}  // namespace
