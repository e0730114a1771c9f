// Shared pieces of this folder's tests: settings written to the test root's
// registry, and our stand-in of the web service on loopback with a CA made for
// the run, reached under the service's real name through the test-only
// connect-to setting.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/service_overrides.h"
#include "client/server/transfer_settings.h"
#include "tests/standin/standin_service.h"
#include "tests/standin/standin_store.h"
#include "tests/standin/test_ca.h"
#include "tests/testkit/test_hooks_file.h"
#include "tests/testkit/test_root.h"

namespace client::server::testing {

inline constexpr const wchar_t* kServiceHost = L"services.kinshield.net";
inline constexpr const char* kServiceWord = "TwelveLetter";
inline constexpr std::uint32_t kPatientTimeoutMs = 600000;

inline void SetSetting(const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

inline void SetSettingDword(const wchar_t* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

// Removes every product key and forgets what the settings cached.
inline void ClearProductKeys() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProductKey);
  RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
  testkit::ClearTestHooks();
  ForgetAllProductSettings();
}

// The stand-in serving the fixture family, and the settings that point the
// client at it.
class StandInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProductKeys();
    m_folder = testkit::MakeTempDir("standin");
    ASSERT_TRUE(tests::standin::MakeTestCertificates(m_folder, {"services.kinshield.net"}, {"127.0.0.1"}, m_certs));
    ASSERT_TRUE(m_store.Open(m_folder / "service.sqlite"));
    std::string error;
    ASSERT_TRUE(m_store.Seed(KS_STANDIN_FIXTURE, &error)) << error;
    StartService(false);
    SetSetting(L"AppURL", kServiceHost);
    SetSetting(kServiceCaFileValue, m_certs.caFile.wstring());
    SetSetting(L"ServiceWord", L"TwelveLetter");
    SetSetting(L"Locale", L"en-US");
    PointAt(m_service->port());
    // The stand-in runs in this process: a machine busy enough to starve it
    // must not turn its answers into time-outs (the first connection loads
    // the CA store between connect and request).
    ServiceOverrides patient;
    patient.connectTimeoutMs = kPatientTimeoutMs;
    patient.stallTimeoutMs = kPatientTimeoutMs;
    SetServiceOverrides(patient);
  }

  void TearDown() override {
    if (m_service) m_service->Stop();
    SetServiceOverrides({});
    ClearProductKeys();
  }

  void StartService(bool plain) {
    if (m_service) m_service->Stop();
    tests::standin::StandInOptions options;
    options.plainHttp = plain;
    options.certFile = m_certs.certFile;
    options.keyFile = m_certs.keyFile;
    options.serviceWord = kServiceWord;
    options.beforeCommand = m_beforeCommand;
    m_service = std::make_unique<tests::standin::StandInService>(m_store, options);
    std::string error;
    ASSERT_TRUE(m_service->Start(&error)) << error;
  }

  // A second stand-in over the same store, answering over plain HTTP (as
  // "UseHTTP" sends commands); started, or null with a test failure.
  std::unique_ptr<tests::standin::StandInService> StartPlainService() {
    tests::standin::StandInOptions options;
    options.plainHttp = true;
    options.serviceWord = kServiceWord;
    auto plain = std::make_unique<tests::standin::StandInService>(m_store, options);
    std::string error;
    EXPECT_TRUE(plain->Start(&error)) << error;
    return plain;
  }

  // The service's name on port 443 is reached at 127.0.0.1:`port`.
  static void PointAt(int port) {
    const std::wstring host = kServiceHost;
    testkit::SetTestHook("ServiceConnectTo",
                         std::string(host.begin(), host.end()) + ":443:127.0.0.1:" + std::to_string(port));
  }

  void Sql(const std::string& sql) {
    std::string error;
    ASSERT_TRUE(m_store.Execute(sql, &error)) << error;
  }

  std::filesystem::path m_folder;
  tests::standin::TestCertificates m_certs;
  tests::standin::StandInStore m_store;
  std::unique_ptr<tests::standin::StandInService> m_service;
  // Given to the service that StartService starts (see StandInOptions).
  std::function<void(const std::string& command)> m_beforeCommand;
};

}  // namespace client::server::testing
