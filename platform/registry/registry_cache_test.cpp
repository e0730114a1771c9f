#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/generation.h"
#include "platform/registry/hive.h"
#include "platform/registry/key_name.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/testing/registry_test_support.h"
#include "platform/registry/write_session.h"

namespace {

using namespace registry_test;
using platform::registry::RegKey;
namespace fs = std::filesystem;
namespace reg = platform::registry;

// A reader keeps what it read (generation.h); these check that it never
// keeps it a moment too long.
TEST(RegistryCache, WritesOfOtherProcessesAreSeenAtOnce) {
  ScopedTestKey test;
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(test.root(), test.path(), KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"LogLevel", 0));
  for (DWORD round = 1; round <= 20; ++round) {
    DWORD seen = 99;
    ASSERT_EQ(ERROR_SUCCESS, key.QueryDword(L"LogLevel", seen));
    ASSERT_EQ(round - 1, seen);
    ASSERT_EQ(ERROR_SUCCESS, key.QueryDword(L"LogLevel", seen));  // now from the cache
    std::wstring missing;
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, key.QueryString(L"Console" + std::to_wstring(round), missing));
    ASSERT_EQ(0, RunInChild([&] {
                RegKey writer;
                if (writer.Open(test.root(), test.path(), KEY_SET_VALUE) != ERROR_SUCCESS) return 1;
                if (writer.SetDword(L"LogLevel", round) != ERROR_SUCCESS) return 2;
                return writer.SetString(L"Console" + std::to_wstring(round), L"1") == ERROR_SUCCESS
                           ? 0
                           : 3;
              }));
    ASSERT_EQ(ERROR_SUCCESS, key.QueryDword(L"LogLevel", seen));
    EXPECT_EQ(round, seen);
    EXPECT_EQ(ERROR_SUCCESS, key.QueryString(L"Console" + std::to_wstring(round), missing));
  }
  // A key that was missing when first asked for is found once made elsewhere.
  HKEY sub = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(key.get(), L"Later", 0, KEY_READ, &sub));
  ASSERT_EQ(0, RunInChild([&] {
              RegKey made;
              return made.Create(test.root(), test.path() + L"\\Later") == ERROR_SUCCESS ? 0 : 1;
            }));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key.get(), L"Later", 0, KEY_READ, &sub));
  RegCloseKey(sub);
}

TEST(RegistryCache, AWriterKilledMidChangeDisablesCachingUntilTheNextWriteTidiesUp) {
  ScopedTestKey test;
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(test.root(), test.path(), KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"v", 1));
  auto hive = geteuid() == 0 ? reg::Hive::Machine() : reg::Hive::User(geteuid());
  std::uint64_t tag = 0;
  ASSERT_TRUE(hive->generation()->StableTag(tag));

  fs::path folder = KeyFolderOf(test.path());
  // A child begins a change, leaves a temporary file and dies without ending it.
  ASSERT_EQ(0, RunInChild([&] {
              reg::WriteSession session;
              if (session.Begin(*hive) != ERROR_SUCCESS) return 1;
              int fd = ::open((folder / "@tmp-999-0").c_str(), O_CREAT | O_WRONLY, 0644);
              if (fd < 0) return 2;
              _exit(0);
            }));
  EXPECT_FALSE(hive->generation()->StableTag(tag));
  DWORD v = 0;
  ASSERT_EQ(ERROR_SUCCESS, key.QueryDword(L"v", v));
  EXPECT_EQ(1u, v);
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"v", 2));
  EXPECT_TRUE(hive->generation()->StableTag(tag));
  EXPECT_FALSE(fs::exists(folder / "@tmp-999-0"));
  ASSERT_EQ(ERROR_SUCCESS, key.QueryDword(L"v", v));
  EXPECT_EQ(2u, v);
}

}  // namespace
