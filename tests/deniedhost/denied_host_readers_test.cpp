// The denied page's host is one setting: whatever "DeniedURL" holds, the
// core (its kept setting and its filter's), the client and the socket filter
// send a blocked page to the same host, and with no usable value to the
// host the package writes at its install.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/server/product_settings.h"
#include "common/deniedhost/denied_host.h"
#include "core/service/filter/filter_settings.h"
#include "core/service/helpers/core_settings.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "sockfilter/core/denied_page.h"
#include "sockfilter/link/provider_settings.h"

namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Brackwater\\Settings";

void SetDeniedUrl(const std::optional<std::wstring>& value) {
  if (!value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, L"DeniedURL");
      RegCloseKey(key);
    }
    return;
  }
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, L"DeniedURL", REG_SZ, value->c_str(),
                            static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

TEST(DeniedHostReadersTest, TheCoreTheClientAndTheSocketFilterReadOneHost) {
  const std::wstring installed = common::deniedhost::DefaultDeniedHost();
  ASSERT_FALSE(installed.empty());
  const struct {
    const char* what;
    std::optional<std::wstring> value;  // nullopt: no value at all
    std::wstring host;
  } rows[] = {
      {"no value: the package's host", std::nullopt, installed},
      {"empty", L"", installed},
      {"a host of the household's web service", L"denied.home.example", L"denied.home.example"},
      {"with a port", L"denied.home.example:8080", L"denied.home.example:8080"},
      {"an IPv6 address", L"[fd00::5]:8080", L"[fd00::5]:8080"},
      {"a line break, which would end the redirect's header", L"denied.example\r\nSet-Cookie: a=b", installed},
      {"a path", L"denied.example/x", installed},
      {"longer than a host name", std::wstring(254, L'a'), installed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetDeniedUrl(row.value);
    core::service::ForgetCoreSettingsForTesting();
    client::server::ForgetAllProductSettings();
    const std::string host = platform::text::WideToUtf8(row.host);

    EXPECT_EQ(core::service::GetDeniedUrlSetting(), row.host) << "the core";
    EXPECT_EQ(core::service::FilterSettings::FromSystem().deniedHost, host) << "the core's filter";
    EXPECT_EQ(client::server::GetDeniedURL(), row.host) << "the client";
    const sockfilter::DeniedPage page = sockfilter::ReadDeniedPage();
    EXPECT_EQ(page.host, host) << "the socket filter";
    EXPECT_EQ(sockfilter::DeniedPageAnswer(page, "http://a.example/", "cat")
                  .rfind("HTTP/1.1 302 Found\r\nLocation: http://" + host + "/ksd.php?", 0),
              0u);
  }
  SetDeniedUrl(std::nullopt);
  core::service::ForgetCoreSettingsForTesting();
  client::server::ForgetAllProductSettings();
}

}  // namespace
