#include <gtest/gtest.h>

#include <filesystem>

#include "common/loader/platform_library_loader.h"
#include "common/system/service_helper.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/service/testing/service_test_support.h"
#include "platform/signing/signed_file.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace common::system {
namespace {

namespace fs = std::filesystem;

// The module service's library in an install folder that the platform's
// registry value names, with the build's test root trusted.
class StartThroughQmxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(platform::folders::TrustFolder());
    fs::copy_file(fs::path(KS_TEST_PKI_DIR) / "root.pem", platform::folders::TrustRootFile(),
                  fs::copy_options::overwrite_existing);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM");
    const std::wstring folder = platform::text::Utf8ToWide(m_install.string());
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, loader::kPlatformKey, loader::kInstallDirValue, REG_SZ,
                              folder.c_str(), static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    platform::service::ConfigureService(L"ksdemo", platform::text::Utf8ToWide(KS_TEST_DAEMON));
    platform::service::ConfigureService(L"ksbroken", L"/nonexistent/ks-daemon");
    fs::remove(platform::folders::SocketFolder() / "ksdemo.pid");
  }
  void TearDown() override {
    platform::service::KillServiceDaemon("ksdemo", KS_TEST_DAEMON);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Norvane");
  }

  void Install(bool withSignature) {
    const fs::path library(KS_QMX_LIBRARY);
    fs::copy_file(library, m_install / library.filename(), fs::copy_options::overwrite_existing);
    if (withSignature) {
      fs::copy_file(platform::signing::SignatureFileFor(library),
                    platform::signing::SignatureFileFor(m_install / library.filename()),
                    fs::copy_options::overwrite_existing);
    }
  }

  fs::path m_install = testkit::MakeTempDir("platform");
  CServiceHelper m_helper;
};

TEST_F(StartThroughQmxTest, StartsAStoppedServiceAndAcceptsARunningOne) {
  Install(true);
  EXPECT_EQ(m_helper.QueryServiceState(L"ksdemo"), SERVICE_STOPPED);
  EXPECT_TRUE(m_helper.StartServiceThroughQmx(L"ksdemo"));
  EXPECT_EQ(m_helper.QueryServiceState(L"ksdemo"), SERVICE_RUNNING);
  const std::uint32_t pid = platform::service::PidInPidFile("ksdemo");
  ASSERT_NE(pid, 0u);

  EXPECT_TRUE(m_helper.StartServiceThroughQmx(L"ksdemo"));
  EXPECT_EQ(platform::service::PidInPidFile("ksdemo"), pid);
}

TEST_F(StartThroughQmxTest, FailsForAnUnknownServiceOrARefusedStart) {
  Install(true);
  EXPECT_FALSE(m_helper.StartServiceThroughQmx(L"ksnothing"));
  EXPECT_FALSE(m_helper.StartServiceThroughQmx(L"a/b"));
  EXPECT_FALSE(m_helper.StartServiceThroughQmx(L"ksbroken"));
}

TEST_F(StartThroughQmxTest, AMissingOrUnsignedLibraryNeverTouchesTheService) {
  EXPECT_FALSE(m_helper.StartServiceThroughQmx(L"ksdemo"));
  Install(false);
  EXPECT_FALSE(m_helper.StartServiceThroughQmx(L"ksdemo"));
  EXPECT_EQ(m_helper.QueryServiceState(L"ksdemo"), SERVICE_STOPPED);
  EXPECT_FALSE(fs::exists(platform::folders::SocketFolder() / "ksdemo.pid"));
}

}  // namespace
}  // namespace common::system
