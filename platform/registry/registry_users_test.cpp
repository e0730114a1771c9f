// How the registry behaves across Linux users: readers without write access,
// and root reaching (and being careful with) a user's own hive. These need
// root to switch users; CI runs as root.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/testing/registry_test_support.h"
#include "tests/testkit/test_root.h"

namespace {

using namespace registry_test;
using platform::registry::RegKey;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

bool DropTo(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

class RegistryUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users (CI runs as root)";
    // Other users must be able to walk into the temporary root.
    chmod(testkit::TestRoot().c_str(), 0755);
    fs::create_directories(testkit::TestRoot() / "home");
    chmod((testkit::TestRoot() / "home").c_str(), 0755);
  }
  // A fresh home folder under the test root, owned by the user.
  fs::path MakeHome(uid_t uid) {
    fs::path home = platform::folders::UserHome(uid);
    fs::remove_all(home);
    fs::create_directories(home);
    chown(home.c_str(), uid, uid);
    return home;
  }
};

TEST_F(RegistryUsersTest, ReaderWithoutWriteAccessReadsWhileRootWrites) {
  ScopedTestKey test;
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, test.path(), KEY_ALL_ACCESS));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"Counter", 0));
  ASSERT_EQ(ERROR_SUCCESS, key.SetString(L"Text", L"v0"));
  // The reader is forked before the writer thread starts (a child forked
  // while another thread is inside the registry could inherit a held lock),
  // and waits on a pipe until the writes are under way.
  platform::UniqueFd goRead, goWrite;
  ASSERT_TRUE(platform::OpenPipe(goRead, goWrite));
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    platform::CloseInChild(goWrite.Get());
    char c;
    if (read(goRead.Get(), &c, 1) != 1) _exit(9);
    _exit([&] {
      if (!DropTo(kNobody)) return 10;
      RegKey reader;
      if (reader.Open(HKEY_LOCAL_MACHINE, test.path(), KEY_READ) != ERROR_SUCCESS) return 11;
      DWORD last = 0;
      for (int i = 0; i < 3000; ++i) {
        DWORD v = 0;
        std::wstring text;
        if (reader.QueryDword(L"Counter", v) != ERROR_SUCCESS) return 12;
        if (v < last) return 13;  // values never go back
        last = v;
        if (reader.QueryString(L"Text", text) != ERROR_SUCCESS || text.size() < 2 ||
            text[0] != L'v') {
          return 14;
        }
      }
      // Writing is refused, whichever way it is tried.
      if (reader.SetDword(L"Counter", 1) != ERROR_ACCESS_DENIED) return 15;
      RegKey w;
      if (w.Open(HKEY_LOCAL_MACHINE, test.path(), KEY_WRITE) != ERROR_ACCESS_DENIED) return 16;
      if (w.Create(HKEY_LOCAL_MACHINE, test.path() + L"\\New") != ERROR_ACCESS_DENIED) return 17;
      if (RegDeleteTreeW(HKEY_LOCAL_MACHINE, test.path().c_str()) != ERROR_ACCESS_DENIED) return 18;
      // Root's own hive is closed to other users.
      HKEY h = nullptr;
      LSTATUS st = RegOpenKeyExW(HKEY_USERS, L"S-1-5-18\\Software", 0, KEY_READ, &h);
      if (st != ERROR_ACCESS_DENIED && st != ERROR_FILE_NOT_FOUND) return 19;
      return last > 0 ? 0 : 20;
    }());
  }
  ASSERT_GT(child, 0);
  goRead.Reset();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    RegKey w;
    w.Open(HKEY_LOCAL_MACHINE, test.path(), KEY_SET_VALUE);
    for (DWORD i = 1; !done.load(); ++i) {
      w.SetDword(L"Counter", i);
      w.SetString(L"Text", L"v" + std::to_wstring(i));
      if (i == 1) (void)!write(goWrite.Get(), "g", 1);
    }
  });
  int status = 0;
  waitpid(child, &status, 0);
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  done = true;
  writer.join();
  goWrite.Reset();
  EXPECT_EQ(0, result);
}

TEST_F(RegistryUsersTest, RootWritesAUsersHiveAsThatUser) {
  fs::path home = MakeHome(kNobody);
  const std::wstring sid = L"S-1-22-1-65534";
  RegKey settings;
  ASSERT_EQ(ERROR_SUCCESS, settings.Create(HKEY_USERS, sid + L"\\Software\\Brackwater\\Settings"));
  ASSERT_EQ(ERROR_SUCCESS, settings.SetString(L"Locale", L"de-DE"));
  // Everything root made there belongs to the user.
  fs::path hive = platform::folders::UserConfigFolder(kNobody) / "registry";
  ASSERT_TRUE(fs::is_directory(hive));
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat st {};
    ASSERT_EQ(0, lstat(entry.path().c_str(), &st));
    EXPECT_EQ(kNobody, st.st_uid) << entry.path();
    EXPECT_EQ(0u, st.st_mode & 077) << entry.path();
  }
  // The user finds it as HKEY_CURRENT_USER, and root sees what the user writes.
  EXPECT_EQ(0, RunInChild([&] {
              if (!DropTo(kNobody)) return 10;
              RegKey mine;
              if (mine.Open(HKEY_CURRENT_USER, L"Software\\Brackwater\\Settings", KEY_ALL_ACCESS) !=
                  ERROR_SUCCESS)
                return 11;
              std::wstring locale;
              if (mine.QueryString(L"locale", locale) != ERROR_SUCCESS || locale != L"de-DE")
                return 12;
              return mine.SetDword(L"FromUser", 7) == ERROR_SUCCESS ? 0 : 13;
            }));
  DWORD v = 0;
  ASSERT_EQ(ERROR_SUCCESS, settings.QueryDword(L"FromUser", v));
  EXPECT_EQ(7u, v);
}

TEST_F(RegistryUsersTest, AHostileUserHiveCannotMisleadRoot) {
  fs::path home = MakeHome(kDaemon);
  const std::wstring sid = L"S-1-22-1-1";
  // ~/.config points at a folder of root's: root must not create the hive there.
  fs::path victim = testkit::MakeTempDir("victim");
  fs::create_symlink(victim, home / ".config");
  RegKey key;
  EXPECT_NE(ERROR_SUCCESS, key.Create(HKEY_USERS, sid + L"\\Software"));
  EXPECT_TRUE(fs::is_empty(victim));
  fs::remove(home / ".config");

  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_USERS, sid + L"\\Software"));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"Real", 1));
  fs::path folder = platform::folders::UserConfigFolder(kDaemon) / "registry" /
                    platform::registry::SubKeyEntry(L"Software");
  // What the user may plant in place of value files.
  ASSERT_EQ(0, mkfifo((folder / platform::registry::ValueEntry(L"Fifo")).c_str(), 0600));
  fs::create_symlink("/etc/passwd", folder / platform::registry::ValueEntry(L"Link"));
  std::ofstream(folder / platform::registry::ValueEntry(L"Junk")) << "KSRV but not really";
  fs::create_directory(folder / platform::registry::ValueEntry(L"Dir"));
  for (const wchar_t* name : {L"Fifo", L"Link", L"Junk", L"Dir"}) {
    DWORD type = 0;
    std::string bytes;
    EXPECT_EQ(ERROR_CANTREAD, QueryBytes(key.get(), name, type, bytes))
        << static_cast<char>(name[0]);
  }
  std::vector<std::wstring> names;
  ASSERT_EQ(ERROR_SUCCESS, key.EnumValueNames(names));
  EXPECT_EQ(std::vector<std::wstring>{L"Real"}, names);
  // A symbolic link in place of a sub-key is not followed either.
  fs::create_symlink(victim, folder / platform::registry::SubKeyEntry(L"Escape"));
  RegKey escape;
  EXPECT_NE(ERROR_SUCCESS, escape.Create(key.get(), L"Escape\\Deeper"));
  EXPECT_TRUE(fs::is_empty(victim));
}

TEST_F(RegistryUsersTest, RootHandsTheUserNoFileLinkedFromElsewhere) {
  MakeHome(kDaemon);
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_USERS, L"S-1-22-1-1\\Software"));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"Before", 1));
  fs::path hive = platform::folders::UserConfigFolder(kDaemon) / "registry";
  fs::path vault = testkit::MakeTempDir("vault");
  // The user replaces a file of the store by a hard link to a file of root's.
  for (const char* storeFile : {"@lock", "@generation"}) {
    SCOPED_TRACE(storeFile);
    fs::path secret = vault / (std::string("secret") + storeFile);
    std::ofstream(secret) << "root's own";
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    fs::remove(hive / storeFile);
    ASSERT_EQ(0, link(secret.c_str(), (hive / storeFile).c_str()));
    EXPECT_NE(ERROR_SUCCESS, key.SetDword(L"After", 2));
    struct stat st {};
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::ifstream in(secret);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("root's own", text);
    // Without the planted link root writes the hive again, as the user's.
    fs::remove(hive / storeFile);
    EXPECT_EQ(ERROR_SUCCESS, key.SetDword(L"After", 3));
    ASSERT_EQ(0, lstat((hive / storeFile).c_str(), &st));
    EXPECT_EQ(kDaemon, st.st_uid);
  }
}

// Root's walk of a user's hive is read once per walk like any other, and
// still sees what the user changes between two of its calls.
TEST_F(RegistryUsersTest, RootsWalkOfAUsersHiveFollowsTheUsersChanges) {
  MakeHome(kNobody);
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_USERS, L"S-1-22-1-65534\\Software\\Walk"));
  for (const wchar_t* name : {L"A", L"C"}) {
    RegKey sub;
    ASSERT_EQ(ERROR_SUCCESS, sub.Create(key.get(), name));
  }
  auto at = [&](DWORD index) {
    wchar_t name[16];
    DWORD chars = 16;
    LSTATUS st = RegEnumKeyExW(key.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    return st == ERROR_SUCCESS ? std::wstring(name, chars) : L"status " + std::to_wstring(st);
  };
  EXPECT_EQ(L"A", at(0));
  EXPECT_EQ(L"C", at(1));
  EXPECT_EQ(0, RunInChild([] {
              if (!DropTo(kNobody)) return 10;
              RegKey mine;
              return mine.Create(HKEY_CURRENT_USER, L"Software\\Walk\\B") == ERROR_SUCCESS ? 0
                                                                                            : 11;
            }));
  EXPECT_EQ(L"B", at(1));
  EXPECT_EQ(L"C", at(2));
  EXPECT_EQ(L"status " + std::to_wstring(ERROR_NO_MORE_ITEMS), at(3));
}

}  // namespace
