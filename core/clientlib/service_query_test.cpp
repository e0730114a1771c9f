// The monitor's question to the module service, through the platform's
// signed module-service library as the monitor loads it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/loader/platform_library_loader.h"
#include "common/system/service_helper.h"
#include "core/clientlib/service_monitor.h"
#include "platform/service/testing/service_test_support.h"
#include "platform/text/codec.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

namespace core::clientlib {
namespace {

namespace fs = std::filesystem;

TEST(ServiceQuery, OnlyAServiceTheModuleServiceReportsRunningCounts) {
  const fs::path install = testkit::MakeTempDir("platform");
  testkit::TrustTestSigner(KS_TEST_PKI_DIR);
  testkit::InstallSignedLibrary(KS_QMX_LIBRARY, install);
  ASSERT_TRUE(testkit::SetPlatformInstallFolder(install));
  platform::service::ConfigureService(kFirewallServiceQmxName, platform::text::Utf8ToWide(KS_TEST_DAEMON));

  EXPECT_FALSE(IsServiceRunning(kFirewallServiceQmxName));  // installed, stopped
  EXPECT_FALSE(IsServiceRunning(kCoreServiceQmxName));      // unknown
  common::system::CServiceHelper helper;
  ASSERT_TRUE(helper.StartServiceThroughQmx(kFirewallServiceQmxName));
  EXPECT_TRUE(IsServiceRunning(kFirewallServiceQmxName));
  EXPECT_FALSE(IsServiceRunning(kCoreServiceQmxName));
  platform::service::KillServiceDaemon("NrvFire", KS_TEST_DAEMON);
  // The other tests of this program run without a platform.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Norvane");
}

}  // namespace
}  // namespace core::clientlib
