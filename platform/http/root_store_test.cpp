#include "platform/http/http_transfer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/standin/test_ca.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// The roots are read once and shared between transfers, yet every transfer
// checks its peer against what the trusted files say now: a CA file replaced
// between two requests decides the second one.
TEST(HttpsRoots, EachTransferTrustsWhatItsCaFileHoldsNow) {
  char pattern[] = "/tmp/ks-roots-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  fs::create_directories(folder / "served");
  fs::create_directories(folder / "other");
  tests::standin::TestCertificates served;
  tests::standin::TestCertificates other;
  ASSERT_TRUE(tests::standin::MakeTestCertificates(folder / "served", {"localhost"}, {"127.0.0.1"}, served));
  ASSERT_TRUE(tests::standin::MakeTestCertificates(folder / "other", {"localhost"}, {"127.0.0.1"}, other));

  httplib::SSLServer server(served.certFile.c_str(), served.keyFile.c_str());
  ASSERT_TRUE(server.is_valid());
  // The fetches' own limits decide when a slow handshake is given up: the
  // library's 5 s would hang up on a client that a busy machine keeps from
  // its next step.
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);
  server.Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const fs::path trusted = folder / "trusted.pem";
  const auto trust = [&](const fs::path& ca) {
    const fs::path next = folder / "next.pem";
    fs::copy_file(ca, next, fs::copy_options::overwrite_existing);
    fs::rename(next, trusted);
  };
  const auto fetch = [&](const std::string& caFile) {
    HttpRequest request;
    request.url = "https://localhost:" + std::to_string(port) + "/";
    request.connectTo = {"localhost:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port)};
    request.extraCaFile = caFile;
    request.timeouts.connectMs = 30000;
    request.timeouts.receiveMs = 30000;
    request.timeouts.transferMs = 60000;
    return PerformHttp(request, nullptr);
  };

  struct Step {
    const char* what;
    const fs::path* trustedCa;  // copied over the trusted file first; null: left
    std::string caFile;
    bool accepted;
  };
  const Step steps[] = {
      {"the serving CA", &served.caFile, trusted.string(), true},
      {"the same file again", nullptr, trusted.string(), true},
      {"the system's roots alone", nullptr, "", false},
      {"the file now holds another CA", &other.caFile, trusted.string(), false},
      {"the serving CA back", &served.caFile, trusted.string(), true},
      {"a file that is not there", nullptr, (folder / "missing.pem").string(), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.trustedCa != nullptr) trust(*step.trustedCa);
    const HttpResponse response = fetch(step.caFile);
    if (step.accepted) {
      EXPECT_EQ(response.error, 0u);
      EXPECT_EQ(response.status, 200);
    } else {
      EXPECT_EQ(response.error, static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
    }
  }

  server.stop();
  serving.join();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace platform::http
