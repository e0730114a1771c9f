#include "platform/library/module.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/library/testdata/fixture_object.h"
#include "platform/signing/signed_file.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;
using platform::library::LoadSignedLibrary;
using platform::library::ModuleFileName;
using platform::library::ModuleFromAddress;
using platform::signing::SignedFile;
using platform::signing::TrustRoots;

using IdentityFn = const char* (*)();

fs::path Fixture(const std::string& name) { return fs::path(KS_LIBRARY_FIXTURE_DIR) / ("lib" + name + ".so"); }

std::string IdentityOf(HMODULE module) {
  auto fn = reinterpret_cast<IdentityFn>(GetProcAddress(module, "FixtureIdentity"));
  return fn != nullptr ? fn() : "";
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(kFixtureMarkerVariable, m_markers.c_str(), 1); }
  void TearDown() override { unsetenv(kFixtureMarkerVariable); }
  bool Marked(const std::string& file) const { return fs::exists(m_markers / file); }

  fs::path m_markers = testkit::MakeTempDir("markers");
};

TEST_F(LibraryTest, LoadsTheCheckedFileAndUnloadsItWithTheLastReference) {
  SignedFile file;
  ASSERT_EQ(file.Open(Fixture("ksfix_good")), S_OK);
  // The signature that the build's signing script made is the one checked here.
  ASSERT_EQ(file.Verify(TrustRoots::FromPemFile(fs::path(KS_TEST_PKI_DIR) / "root.pem")), S_OK);
  DWORD error = 1234;
  HMODULE module = LoadSignedLibrary(file, &error);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(error, ERROR_SUCCESS);
  file.Close();

  EXPECT_TRUE(Marked("ksfix_good.ran"));
  EXPECT_EQ(IdentityOf(module), "ksfix_good");
  EXPECT_NE(GetProcAddress(module, "NotComDllGetInterface"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
  EXPECT_EQ(ModuleFileName(module), Fixture("ksfix_good").wstring());
  EXPECT_EQ(ModuleFromAddress(reinterpret_cast<const void*>(GetProcAddress(module, "FixtureIdentity"))),
            module);

  EXPECT_EQ(FreeLibrary(module), TRUE);
  EXPECT_TRUE(Marked("ksfix_good.unloaded"));
}

TEST_F(LibraryTest, TheSameFileOpenedTwiceIsOneModule) {
  SignedFile a, b;
  ASSERT_EQ(a.Open(Fixture("ksfix_good")), S_OK);
  ASSERT_EQ(b.Open(Fixture("ksfix_good")), S_OK);
  DWORD error = 0;
  HMODULE first = LoadSignedLibrary(a, &error);
  HMODULE second = LoadSignedLibrary(b, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(FreeLibrary(second), TRUE);
  EXPECT_FALSE(Marked("ksfix_good.unloaded"));
  EXPECT_EQ(FreeLibrary(first), TRUE);
  EXPECT_TRUE(Marked("ksfix_good.unloaded"));
}

// A library that stays loaded keeps the descriptor name it was loaded under;
// a later file that gets the same descriptor number must still be the file
// that is loaded.
TEST_F(LibraryTest, AReusedDescriptorNumberLoadsTheNewFile) {
  DWORD error = 0;
  SignedFile kept;
  ASSERT_EQ(kept.Open(Fixture("ksfix_kept")), S_OK);
  const int number = kept.fd();
  HMODULE keptModule = LoadSignedLibrary(kept, &error);
  ASSERT_NE(keptModule, nullptr);
  kept.Close();

  SignedFile next;
  ASSERT_EQ(next.Open(Fixture("ksfix_second")), S_OK);
  ASSERT_EQ(next.fd(), number) << "the test needs the descriptor number to be reused";
  HMODULE nextModule = LoadSignedLibrary(next, &error);
  ASSERT_NE(nextModule, nullptr);
  EXPECT_NE(nextModule, keptModule);
  EXPECT_EQ(IdentityOf(nextModule), "ksfix_second");
  EXPECT_EQ(ModuleFileName(nextModule), Fixture("ksfix_second").wstring());
  EXPECT_EQ(ModuleFileName(keptModule), Fixture("ksfix_kept").wstring());
  FreeLibrary(nextModule);

  // Linked to stay loaded: its object outlives the last reference.
  auto entry = reinterpret_cast<HRESULT (*)(const char*, void**)>(GetProcAddress(keptModule, "NotComDllGetInterface"));
  void* object = nullptr;
  ASSERT_EQ(entry("Fixture", &object), S_OK);
  FreeLibrary(keptModule);
  EXPECT_FALSE(Marked("ksfix_kept.unloaded"));
  EXPECT_EQ(static_cast<FixtureObject*>(object)->answer(), 42);
}

// The system loader also remembers every further name under which it found a
// library that was already loaded; such a name must not hand it out either.
TEST_F(LibraryTest, ANameUnderWhichAKeptLibraryWasFoundAgainLoadsTheNewFile) {
  DWORD error = 0;
  SignedFile first, again;
  ASSERT_EQ(first.Open(Fixture("ksfix_kept")), S_OK);
  ASSERT_EQ(again.Open(Fixture("ksfix_kept")), S_OK);
  const int numbers[] = {first.fd(), again.fd()};
  HMODULE a = LoadSignedLibrary(first, &error);
  HMODULE b = LoadSignedLibrary(again, &error);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a, b);
  first.Close();
  again.Close();
  FreeLibrary(a);
  FreeLibrary(b);

  SignedFile second, good;
  ASSERT_EQ(second.Open(Fixture("ksfix_second")), S_OK);
  ASSERT_EQ(good.Open(Fixture("ksfix_good")), S_OK);
  ASSERT_EQ(second.fd(), numbers[0]) << "the test needs the descriptor numbers to be reused";
  ASSERT_EQ(good.fd(), numbers[1]) << "the test needs the descriptor numbers to be reused";
  HMODULE secondModule = LoadSignedLibrary(second, &error);
  HMODULE goodModule = LoadSignedLibrary(good, &error);
  ASSERT_NE(secondModule, nullptr);
  ASSERT_NE(goodModule, nullptr);
  EXPECT_EQ(IdentityOf(secondModule), "ksfix_second");
  EXPECT_EQ(IdentityOf(goodModule), "ksfix_good");
  FreeLibrary(secondModule);
  FreeLibrary(goodModule);
}

TEST_F(LibraryTest, AFileThatIsNoLibraryIsNotLoaded) {
  const fs::path path = testkit::MakeTempDir("nolib") / "libtext.so";
  std::ofstream(path) << "just text";
  SignedFile file;
  ASSERT_EQ(file.Open(path), S_OK);
  DWORD error = 0;
  std::string detail;
  EXPECT_EQ(LoadSignedLibrary(file, &error, &detail), nullptr);
  EXPECT_EQ(error, ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(detail.empty());

  SignedFile closed;
  EXPECT_EQ(LoadSignedLibrary(closed, &error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST(ModuleFileName, TheProgramIsNamedByItsExecutable) {
  const std::wstring exe = fs::read_symlink("/proc/self/exe").wstring();
  EXPECT_EQ(ModuleFileName(nullptr), exe);
  HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(ModuleFileName(program), exe);
  EXPECT_EQ(ModuleFromAddress(reinterpret_cast<const void*>(&IdentityOf)), program);
  EXPECT_EQ(ModuleFromAddress(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"libksfix_not_loaded.so"), nullptr);
}

TEST(ModuleFileName, Win32FormCutsToTheBufferAndSaysSo) {
  const std::wstring exe = ModuleFileName(nullptr);
  std::wstring buffer(exe.size() + 1, L'#');
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())), exe.size());
  EXPECT_EQ(std::wstring(buffer.c_str()), exe);
  wchar_t small[5];
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(std::wstring(small), exe.substr(0, 4));
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 0), 0u);
}

}  // namespace
