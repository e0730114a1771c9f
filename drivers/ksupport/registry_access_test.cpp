// The packet driver's registry key and the scan plug-in's registry functions.
#include <string>
#include <vector>

#include "drivers/ksupport/library_test_fixture.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/registry_key.h"
#include "drivers/ksupport/service_registry.h"

namespace ksupport {
namespace {

constexpr const char16_t* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\netwedge";

class RegistryAccess : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    const char16_t* parts[] = {u"\\Registry\\Machine\\System", u"\\Registry\\Machine\\System\\CurrentControlSet",
                               u"\\Registry\\Machine\\System\\CurrentControlSet\\Services", kService};
    for (const char16_t* part : parts) {
      RegistryKey key;
      ASSERT_EQ(key.Open(part, false), STATUS_SUCCESS);
    }
  }
};

TEST_F(RegistryAccess, SubKeyPathsGetOneBackslash) {
  RegistryKey key;
  ASSERT_EQ(key.OpenSubKey(u"\\Registry\\Machine\\System\\", u"Parameters", false), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(key.path().Text()), u"\\Registry\\Machine\\System\\Parameters");
  ASSERT_EQ(key.OpenSubKey(kService, u"Parameters", false), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(key.path().Text()), std::u16string(kService) + u"\\Parameters");
  EXPECT_EQ(key.OpenSubKey(u"", u"Parameters", false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(key.OpenSubKey(kService, u"", false), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(key.Open(u"", false), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryAccess, QueryValueChecksTypeAndSize) {
  HANDLE raw = ServiceRegOpen(AbsoluteRoot(), kService, true);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(ServiceRegSetDword(raw, u"PoolSize", 512));
  const UCHAR binary[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_TRUE(ServiceRegSetValue(raw, u"Blob", REG_BINARY, binary, sizeof binary));
  const char16_t text[] = u"ndis.sys";
  ASSERT_TRUE(ServiceRegSetValue(raw, u"UpperBindings", REG_SZ, text, sizeof text));
  ServiceRegClose(raw);

  RegistryKey key;
  ASSERT_EQ(key.Open(kService, false), STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_EQ(key.QueryDword(u"PoolSize", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 512u);
  EXPECT_EQ(key.QueryDword(u"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key.QueryDword(u"UpperBindings", &value), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(key.QueryDword(u"", &value), STATUS_INVALID_PARAMETER);

  UCHAR out[32] = {};
  ULONG bytes = 8;
  EXPECT_EQ(key.QueryValue(u"Blob", out, &bytes, REG_BINARY), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 20u);
  bytes = sizeof out;
  EXPECT_EQ(key.QueryValue(u"Blob", out, &bytes, REG_BINARY), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 20u);
  EXPECT_EQ(out[19], 20);

  WCHAR bindings[16] = {};
  bytes = sizeof bindings;
  EXPECT_EQ(key.QueryValue(u"UpperBindings", bindings, &bytes, REG_SZ), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(bindings), u"ndis.sys");
}

TEST_F(RegistryAccess, ServiceRegistryRootsAndQueries) {
  struct Case {
    HANDLE root;
    const char16_t* path;
    bool opens;
  };
  const Case cases[] = {
      {AbsoluteRoot(), kService, true},
      {PredefinedRoot(kRootLocalMachine), u"System\\CurrentControlSet\\Services\\netwedge", true},
      {PredefinedRoot(kRootCurrentUser), u"Software", false},
      {PredefinedRoot(kRootUsers), u"S-1-5-18", false},
      {nullptr, u"System", false},
      {AbsoluteRoot(), u"", false},
      {AbsoluteRoot(), u"\\Registry\\Machine\\NoSuchKey", false},
  };
  for (const Case& c : cases) {
    HANDLE key = ServiceRegOpen(c.root, c.path, false);
    EXPECT_EQ(key != nullptr, c.opens) << "case " << (&c - cases);
    ServiceRegClose(key);
  }
  ServiceRegClose(AbsoluteRoot());
  ServiceRegClose(PredefinedRoot(kRootLocalMachine));

  HANDLE key = ServiceRegOpen(AbsoluteRoot(), kService, true);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(ServiceRegSetDword(key, u"DriverEntry", 0xC0000160));
  ASSERT_TRUE(ServiceRegSetValue(key, nullptr, REG_SZ, nullptr, 1000));  // default value from an empty string
  std::u16string longText(300, u'q');
  ASSERT_TRUE(ServiceRegSetValue(key, u"Long", REG_SZ, longText.c_str(),
                                 static_cast<ULONG>((longText.size() + 1) * 2)));

  WCHAR text[8];
  EXPECT_FALSE(ServiceRegQueryString(key, u"DriverEntry", text, 8));  // a DWORD is no string
  EXPECT_TRUE(ServiceRegQueryString(key, u"Long", text, 8));
  EXPECT_EQ(std::u16string(text), u"qqqqqqq");
  // Data beyond the 400-byte query buffer: a larger buffer is taken, and the
  // whole length reported.
  ULONG type = 0, length = 0;
  UCHAR small[4];
  EXPECT_TRUE(ServiceRegQueryValue(key, u"Long", &type, small, sizeof small, &length));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(length, 602u);
  EXPECT_GT(kernel().PeakBytes(kTagRegistryQuery), 600u);
  ULONG status = 0;
  EXPECT_TRUE(ServiceRegQueryValue(key, u"DriverEntry", &type, &status, sizeof status, &length));
  EXPECT_EQ(status, 0xC0000160u);
  EXPECT_FALSE(ServiceRegQueryValue(key, u"Missing", &type, &status, sizeof status, &length));
  ServiceRegClose(key);
}

}  // namespace
}  // namespace ksupport
