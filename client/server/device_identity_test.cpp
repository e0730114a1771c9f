#include "client/server/device_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/server/direct_registry_handler.h"
#include "client/server/testing/server_test_support.h"
#include "platform/folders/known_folders.h"
#include "tests/testkit/platform_install.h"

namespace client::server {
namespace {

namespace fs = std::filesystem;
using testing::SetSetting;

TEST(DeviceTimeZoneTest, OffsetsInHoursWithTheirSign) {
  const struct {
    std::int32_t seconds;
    std::wstring text;
  } cases[] = {
      {0, L"-0"},         {-18000, L"-5"},   {19800, L"+5.5"}, {20700, L"+5.75"},
      {34200, L"+9.5"},   {-12600, L"-3.5"}, {50400, L"+14"},  {-43200, L"-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeZoneOffset(c.seconds), c.text) << c.seconds;
}

TEST(DeviceTimeZoneTest, FollowsThePosixZoneOfTheProcess) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  const struct {
    const char* zone;
    std::wstring text;
  } cases[] = {
      {"UTC0", L"-0"}, {"AAA-5:45", L"+5.75"}, {"EST5", L"-5"}, {"IST-5:30", L"+5.5"}, {"XXX3", L"-3"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    EXPECT_EQ(DeviceIdentity::GetDeviceTimeZone(), c.text) << c.zone;
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(DeviceTimeTest, WholeSecondsSinceTheEpoch) {
  const std::wstring text = DeviceIdentity::GetDeviceTime();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of(L"0123456789"), std::wstring::npos);
  EXPECT_GT(std::stoll(text), 1600000000LL);
}

class DeviceIdentityLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProductKeys();
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    m_install = testkit::MakeTempDir("install");
    const fs::path etc = platform::folders::UnderRoot("/etc");
    const fs::path dmi = platform::folders::UnderRoot("/sys/class/dmi/id");
    fs::create_directories(etc);
    fs::create_directories(dmi);
    std::ofstream(etc / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(dmi / "product_uuid") << "4c4c4544-0042-3510-8052-b4c04f4d3732\n";
  }
  void TearDown() override { testing::ClearProductKeys(); }

  void InstallUtility(bool signedToo) {
    if (signedToo) {
      testkit::InstallSignedLibrary(KS_NVUTIL_LIBRARY, m_install);
    } else {
      fs::copy_file(KS_NVUTIL_LIBRARY, m_install / fs::path(KS_NVUTIL_LIBRARY).filename());
    }
  }

  static std::wstring Stored(const wchar_t* name) {
    return ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, name, L"<none>");
  }

  fs::path m_install;
  DirectRegistryHandler m_handler;
  DeviceIdentity m_identity;
};

TEST_F(DeviceIdentityLoadTest, StoredIdsAreTakenWithoutTheLibrary) {
  SetSetting(L"HardwareId", L"HW-1");
  SetSetting(L"SoftwareId", L"SW-1");
  EXPECT_TRUE(m_identity.Load(m_install.wstring(), &m_handler));  // no library installed
  EXPECT_EQ(m_identity.GetHardwareId(), L"HW-1");
  EXPECT_EQ(m_identity.GetSoftwareId(), L"SW-1");
  EXPECT_EQ(m_handler.Calls(), 0);
}

TEST_F(DeviceIdentityLoadTest, AMissingIdAsksTheSignedLibraryAndStoresBothThroughTheHandler) {
  InstallUtility(true);
  SetSetting(L"HardwareId", L"HW-old");
  EXPECT_TRUE(m_identity.Load(m_install.wstring(), &m_handler));
  EXPECT_EQ(m_identity.GetHardwareId(), L"4C4C4544-0042-3510-8052-B4C04F4D3732");
  EXPECT_EQ(m_identity.GetSoftwareId(), L"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Stored(L"HardwareId"), m_identity.GetHardwareId());
  EXPECT_EQ(Stored(L"SoftwareId"), m_identity.GetSoftwareId());
  EXPECT_EQ(m_handler.Calls(), 2);
}

TEST_F(DeviceIdentityLoadTest, AMissingOrUnsignedLibraryLeavesBothIdsEmpty) {
  for (bool present : {false, true}) {
    if (present) InstallUtility(false);
    EXPECT_FALSE(m_identity.Load(m_install.wstring(), &m_handler)) << present;
    EXPECT_EQ(m_identity.GetHardwareId(), L"");
    EXPECT_EQ(m_identity.GetSoftwareId(), L"");
    EXPECT_EQ(Stored(L"SoftwareId"), L"<none>");
  }
  EXPECT_EQ(m_handler.Calls(), 0);
}

}  // namespace
}  // namespace client::server
