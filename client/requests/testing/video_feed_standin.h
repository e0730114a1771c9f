// The stand-in service serving the video site's feed under the feed host's
// real name, with a CA made for the run; while it stands, the suite's web
// requests to that host go to it. Ending it clears that again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "client/requests/youtube_checker.h"
#include "client/server/service_overrides.h"
#include "tests/standin/standin_service.h"
#include "tests/standin/standin_store.h"
#include "tests/standin/test_ca.h"
#include "tests/testkit/test_root.h"
#include "tests/testkit/wait_until.h"

namespace client::requests::testing {

class VideoFeedStandIn {
 public:
  static constexpr const char* kFeedHost = "gdata.youtube.com";

  // The checker's time-outs for a test whose feed answers: the stand-in runs
  // in the test's process, and a machine busy enough to starve it must not
  // turn its answers into time-outs. A test of the time-outs sets its own.
  static VideoSiteConfig PatientConfig() {
    constexpr auto kLimitMs = static_cast<std::uint32_t>(testkit::kWaitLimit.count());
    VideoSiteConfig config;
    config.connectTimeoutMs = kLimitMs;
    config.stallTimeoutMs = kLimitMs;
    config.transferTimeoutMs = kLimitMs;
    return config;
  }

  VideoFeedStandIn() = default;
  VideoFeedStandIn(const VideoFeedStandIn&) = delete;
  VideoFeedStandIn& operator=(const VideoFeedStandIn&) = delete;
  ~VideoFeedStandIn() {
    StopService();
    client::server::SetServiceOverrides({});
  }

  // Empty when the feed serves, else what failed.
  std::string Start(const std::string& folderName) {
    const std::filesystem::path folder = testkit::MakeTempDir(folderName);
    if (!tests::standin::MakeTestCertificates(folder, {kFeedHost}, {"127.0.0.1"}, m_certs)) return "no certificates";
    if (!m_store.Open(folder / "service.sqlite")) return "no store";
    std::string error;
    if (!m_store.Seed(KS_STANDIN_FIXTURE, &error)) return error;
    tests::standin::StandInOptions options;
    options.certFile = m_certs.certFile;
    options.keyFile = m_certs.keyFile;
    m_service = std::make_unique<tests::standin::StandInService>(m_store, options);
    if (!m_service->Start(&error)) return error;
    client::server::ServiceOverrides overrides;
    overrides.caFile = m_certs.caFile.string();
    overrides.connectTo = std::string(kFeedHost) + ":443:127.0.0.1:" + std::to_string(m_service->port());
    client::server::SetServiceOverrides(overrides);
    return {};
  }

  // The service goes; requests still go to its port, where nobody answers.
  void StopService() {
    if (m_service) m_service->Stop();
    m_service.reset();
  }

  tests::standin::StandInStore& store() { return m_store; }

 private:
  tests::standin::TestCertificates m_certs;
  tests::standin::StandInStore m_store;
  std::unique_ptr<tests::standin::StandInService> m_service;
};

}  // namespace client::requests::testing
