#include "resettool/nv_reg_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resettool/secure_record.h"
#include "resettool/stream_cipher.h"

namespace resettool {
namespace {

constexpr const wchar_t* kKey = L"Software\\Norvane\\ResetToolTest";

std::vector<BYTE> RawRecord(const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 4096;
  std::vector<BYTE> data(size);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_ANY, &type, data.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  data.resize(size);
  return data;
}

void PutRaw(const wchar_t* name, const std::vector<BYTE>& data) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

TEST(NvRegKeyTest, SecureTextRoundTripsThroughANarrowRecord) {
  CNvRegKey key;
  ASSERT_EQ(key.CreateKey(HKEY_LOCAL_MACHINE, kKey, nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  const std::wstring text = L"Caf\u00e9";
  ASSERT_EQ(key.WriteValue(L"Text", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)),
                           kNvRegSecure, true),
            ERROR_SUCCESS);

  const auto record = RawRecord(L"Text");
  ASSERT_EQ(record.size(), kSecureHeaderBytes + 5);  // narrow, with its terminator
  EXPECT_EQ(std::memcmp(record.data(), "NVRG", 4), 0);
  EXPECT_EQ(record[12], REG_SZ);

  DWORD type = 0;
  wchar_t buffer[16] = {};
  DWORD size = sizeof buffer;
  ASSERT_EQ(key.ReadValue(L"Text", &type, buffer, &size, kNvRegSecure, true), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 5 * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(buffer), text);

  // Without conversion the narrow bytes come back as stored.
  char narrow[8] = {};
  size = sizeof narrow;
  ASSERT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Text", &type, narrow, &size, kNvRegSecure), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(narrow, "Caf\xe9");
}

TEST(NvRegKeyTest, MultiStringKeepsEveryTerminator) {
  CNvRegKey key;
  ASSERT_EQ(key.CreateKey(HKEY_LOCAL_MACHINE, kKey, nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  const wchar_t multi[] = L"ab\0cd\0";  // and the array's own closing terminator
  ASSERT_EQ(key.WriteValue(L"Multi", REG_MULTI_SZ, multi, sizeof multi, kNvRegSecure, true), ERROR_SUCCESS);
  wchar_t out[8];
  DWORD size = sizeof out;
  DWORD type = 0;
  ASSERT_EQ(key.ReadValue(L"Multi", &type, out, &size, kNvRegSecure, true), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  ASSERT_EQ(size, sizeof multi);
  EXPECT_EQ(std::memcmp(out, multi, sizeof multi), 0);
}

TEST(NvRegKeyTest, ChangedOrCutRecordIsRefusedAndNeverUsed) {
  const DWORD number = 1234;
  ASSERT_EQ(WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Number", REG_DWORD, &number, 4, kNvRegSecure),
            ERROR_SUCCESS);
  const auto good = RawRecord(L"Number");
  for (std::size_t at = 0; at < good.size(); ++at) {
    auto bad = good;
    bad[at] ^= 0x01;
    PutRaw(L"Number", bad);
    DWORD out = 0xFFFFFFFF;
    DWORD size = 4;
    EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Number", nullptr, &out, &size, kNvRegSecure),
              static_cast<LSTATUS>(ERROR_INVALID_DATA))
        << "byte " << at;
    EXPECT_EQ(out, 0xFFFFFFFF) << "byte " << at;
  }
  PutRaw(L"Number", std::vector<BYTE>(good.begin(), good.begin() + 31));
  DWORD size = 4;
  DWORD out = 0;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Number", nullptr, &out, &size, kNvRegSecure),
            static_cast<LSTATUS>(ERROR_INVALID_DATA));
  // A plain (non-binary) value under a secure read is refused too.
  const wchar_t plain[] = L"42";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Number", REG_SZ, plain, sizeof plain), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Number", nullptr, &out, &size, kNvRegSecure),
            static_cast<LSTATUS>(ERROR_INVALID_DATA));
}

TEST(NvRegKeyTest, SmallBufferReportsTheLengthAndArgumentsAreChecked) {
  const char text[] = "0123456789";
  ASSERT_EQ(WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Ten", REG_SZ, text, sizeof text, kNvRegSecure),
            ERROR_SUCCESS);
  char out[16];
  DWORD size = sizeof text - 1;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Ten", nullptr, out, &size, kNvRegSecure),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, sizeof text);
  size = 0;
  DWORD type = 0;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Ten", &type, nullptr, &size, kNvRegSecure), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(type, REG_SZ);

  CNvRegKey closed;
  EXPECT_EQ(closed.Status(), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(closed.WriteValue(L"x", REG_DWORD, text, 4, 0, false), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  CNvRegKey open;
  ASSERT_EQ(open.OpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(open.WriteValue(L"x", REG_DWORD, nullptr, 4, kNvRegSecure, false),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(open.WriteValue(L"x", REG_DWORD, text, 0, kNvRegSecure, false),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ReadRegistryValue(nullptr, kKey, L"Ten", nullptr, out, &size, 0), static_cast<LSTATUS>(ERROR_BADKEY));
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Ten", nullptr, out, nullptr, 0),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
}

TEST(NvRegKeyTest, PlainValuesPassAsTheyAre) {
  const wchar_t folder[] = L"/opt/nvutil";
  ASSERT_EQ(WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Dir", REG_SZ, folder, sizeof folder, 0), ERROR_SUCCESS);
  wchar_t out[32];
  DWORD size = sizeof out;
  DWORD type = 0;
  ASSERT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, L"Dir", &type, out, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::wstring(out), folder);
}

}  // namespace
}  // namespace resettool
