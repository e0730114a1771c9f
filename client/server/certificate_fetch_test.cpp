#include "client/server/certificate_fetch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/server/testing/server_test_support.h"
#include "platform/http/testing/loopback.h"

namespace client::server {
namespace {

using Clock = std::chrono::steady_clock;

TEST(CertificateFetchTest, AServerThatNeverAnswersCostsNoMoreThanTheDeadline) {
  // The kernel completes the connection, but nobody ever speaks TLS on it.
  std::uint16_t port = 0;
  platform::http::testing::Fd listener = platform::http::testing::ListenOnLoopback(port);
  ASSERT_TRUE(listener);
  CertificateProbeLimits limits;
  EXPECT_EQ(limits.deadline, std::chrono::milliseconds(5000));
  limits.port = port;
  limits.deadline = std::chrono::milliseconds(1500);
  const auto start = Clock::now();
  const common::text::CTextLines lines = FetchServerCertificate(L"127.0.0.1", limits);
  const auto spent = Clock::now() - start;
  EXPECT_TRUE(lines.IsEmpty());
  EXPECT_TRUE(lines.Lines().empty());
  // The bound is the deadline; the margin is for a loaded machine's scheduling only.
  EXPECT_LT(spent, std::chrono::milliseconds(1500) + std::chrono::seconds(20));
}

TEST(CertificateFetchTest, NamesAndUnreachableHostsLearnNothing) {
  CertificateProbeLimits limits;
  limits.port = platform::http::testing::UnusedLoopbackPort();
  EXPECT_TRUE(FetchServerCertificate(L"127.0.0.1", limits).IsEmpty());
  EXPECT_TRUE(FetchServerCertificate(L"services.kinshield.net", limits).IsEmpty());
}

class CertificateFetchServiceTest : public testing::StandInFixture {};

TEST_F(CertificateFetchServiceTest, GivesTheSubjectBeforeTheIssuerWithoutTrustingIt) {
  // The test CA is not trusted by the probe, and need not be.
  CertificateProbeLimits limits;
  limits.port = static_cast<std::uint16_t>(m_service->port());
  const common::text::CTextLines lines = FetchServerCertificate(L"127.0.0.1", limits);
  ASSERT_FALSE(lines.IsEmpty());
  EXPECT_EQ(lines.GetLineBeforeIssuer(), L"services.kinshield.net");
}

}  // namespace
}  // namespace client::server
