#include "common/loader/platform_library_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug/output_debug_string.h"
#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/library/testdata/fixture_object.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/signer.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;
using common::loader::GetPlatformLibraryPath;
using common::loader::kInstallDirValue;
using common::loader::kPlatformKey;
using common::loader::NotComDllGetInterface;
using common::loader::OpenKeyForRead;
using platform::debug::DebugOutputCapture;

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(ERROR_FILE_NOT_FOUND);
const std::wstring kFallbackText =
    L"NotComDllGetInterface: DLL not found in install location, looking in current directory";

fs::path Fixture(const std::string& name) { return fs::path(KS_LIBRARY_FIXTURE_DIR) / ("lib" + name + ".so"); }

// Copies a fixture and its signature (when it has one) to `folder`/`file`.
fs::path Install(const std::string& fixture, const fs::path& folder, const std::string& file) {
  const fs::path target = folder / file;
  fs::copy_file(Fixture(fixture), target, fs::copy_options::overwrite_existing);
  const fs::path sig = platform::signing::SignatureFileFor(Fixture(fixture));
  if (fs::exists(sig)) {
    fs::copy_file(sig, platform::signing::SignatureFileFor(target), fs::copy_options::overwrite_existing);
  }
  return target;
}

void SetInstallValue(const std::wstring& value, DWORD type = REG_SZ) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPlatformKey, kInstallDirValue, type, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::wstring Wide(const fs::path& p) { return platform::text::Utf8ToWide(p.string()); }

std::wstring FailureText(const fs::path& checked, HRESULT result) {
  wchar_t hex[9];
  swprintf(hex, 9, L"%08x", static_cast<unsigned>(result));
  return L"NotComDllGetInterface: " + platform::library::ModuleFileName(nullptr) + L" loading " + Wide(checked) +
         L", WinVerifyTrust failed with " + hex + L"\n";
}

class CurrentFolderGuard {
 public:
  explicit CurrentFolderGuard(const fs::path& to) : m_saved(fs::current_path()) { fs::current_path(to); }
  ~CurrentFolderGuard() { fs::current_path(m_saved); }

 private:
  fs::path m_saved;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(kFixtureMarkerVariable, m_markers.c_str(), 1);
    fs::create_directories(platform::folders::TrustFolder());
    fs::copy_file(fs::path(KS_TEST_PKI_DIR) / "root.pem", platform::folders::TrustRootFile(),
                  fs::copy_options::overwrite_existing);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Norvane");
  }
  void TearDown() override {
    unsetenv(kFixtureMarkerVariable);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Norvane");
  }
  bool Ran(const std::string& fixture) const { return fs::exists(m_markers / (fixture + ".ran")); }

  HRESULT Get(const std::wstring& name, const char* interfaceName = "Fixture", HMODULE module = nullptr) {
    m_object = reinterpret_cast<void*>(0x1);  // the loader must clear it
    return NotComDllGetInterface(name.c_str(), interfaceName, &m_object, module);
  }

  // Keeps the debug texts of tests that do not look at them out of the system log.
  DebugOutputCapture m_quiet;
  fs::path m_markers = testkit::MakeTempDir("markers");
  fs::path m_install = testkit::MakeTempDir("install");
  void* m_object = nullptr;
};

TEST_F(LoaderTest, LoadsFromTheInstallFolderAndPassesTheEntryPointsAnswer) {
  Install("ksfix_good", m_install, "libksfix_good.so");
  SetInstallValue(Wide(m_install));
  DebugOutputCapture debug;

  EXPECT_EQ(Get(L"ksfix_good.dll", "Is:ksfix_good"), S_OK);
  EXPECT_NE(m_object, nullptr);
  EXPECT_TRUE(Ran("ksfix_good"));

  EXPECT_EQ(Get(L"ksfix_good.dll", "Fail:0x1234"), 0x1234);
  EXPECT_EQ(m_object, nullptr);
  EXPECT_EQ(Get(L"ksfix_good.dll", "Unknown"), E_NOINTERFACE);
  EXPECT_EQ(m_object, nullptr);

  // A folder that ends in a separator still names the same file.
  SetInstallValue(Wide(m_install) + L"/");
  EXPECT_EQ(Get(L"ksfix_good.dll"), S_OK);
  EXPECT_TRUE(debug.Texts().empty());
}

TEST_F(LoaderTest, WithoutTheInstallValueTheCurrentFolderIsUsed) {
  Install("ksfix_good", m_install, "libksfix_good.so");
  CurrentFolderGuard cwd(m_install);
  EXPECT_EQ(Get(L"ksfix_good.dll"), S_OK);
  // The key without the value counts the same.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPlatformKey, L"Other", REG_SZ, L"x", 2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  EXPECT_EQ(Get(L"ksfix_good.dll"), S_OK);
  EXPECT_TRUE(Ran("ksfix_good"));
}

TEST_F(LoaderTest, AMissingFileIsLookedForOnceMoreBesideTheModule) {
  SetInstallValue(Wide(m_install));  // an empty folder
  DebugOutputCapture debug;

  // Null module: the program's own folder, where the build put a copy.
  EXPECT_EQ(Get(L"ksfix_beside.dll"), S_OK);
  EXPECT_NE(m_object, nullptr);
  EXPECT_EQ(debug.Texts(), std::vector<std::wstring>{kFallbackText});

  // A given module: that module's folder (here the fixtures' folder).
  platform::signing::SignedFile kept;
  ASSERT_EQ(kept.Open(Fixture("ksfix_kept")), S_OK);
  DWORD error = 0;
  HMODULE module = platform::library::LoadSignedLibrary(kept, &error);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(Get(L"ksfix_second.dll", "Is:ksfix_second", module), S_OK);
  EXPECT_NE(m_object, nullptr);
  FreeLibrary(module);
}

TEST_F(LoaderTest, MissingEverywhereReportsTheSecondLook) {
  SetInstallValue(Wide(m_install));
  DebugOutputCapture debug;
  EXPECT_EQ(Get(L"ksfix_nowhere.dll"), kFileNotFound);
  EXPECT_EQ(m_object, nullptr);
  const fs::path programFolder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(debug.Texts(), (std::vector<std::wstring>{
                               kFallbackText, FailureText(programFolder / "libksfix_nowhere.so", kFileNotFound)}));
}

TEST_F(LoaderTest, NamesGivenAsAPathAreUsedExactlyAsGiven) {
  // The install folder holds a good copy of every name, which must never be used.
  SetInstallValue(Wide(m_install));
  Install("ksfix_good", m_install, "ab");
  Install("ksfix_good", m_install, "libksfix_good.so");
  const fs::path elsewhere = testkit::MakeTempDir("elsewhere");
  Install("ksfix_second", elsewhere, "ab");
  Install("ksfix_second", elsewhere, "libksfix_second.so");
  CurrentFolderGuard cwd(elsewhere);

  const struct {
    std::wstring name;
    HRESULT expected;
    const char* identity;
  } cases[] = {
      {Wide(elsewhere / "libksfix_second.so"), S_OK, "ksfix_second"},
      {Wide(elsewhere / "ksfix_second.dll"), S_OK, "ksfix_second"},  // mapped, still this folder
      {L"ab", S_OK, "ksfix_second"},                                // short: from the current folder
      {Wide(elsewhere / "libksfix_good.so"), kFileNotFound, nullptr},
      {L"\\ksfix_good.dll", kFileNotFound, nullptr},
      {L"C:\\ksfix_good.dll", kFileNotFound, nullptr},
      {L"x", kFileNotFound, nullptr},
  };
  for (const auto& c : cases) {
    DebugOutputCapture debug;
    const std::string which = std::string("Is:") + (c.identity != nullptr ? c.identity : "none");
    EXPECT_EQ(Get(c.name, which.c_str()), c.expected) << platform::text::WideToUtf8(c.name);
    EXPECT_EQ(m_object != nullptr, c.identity != nullptr) << platform::text::WideToUtf8(c.name);
    for (const std::wstring& text : debug.Texts()) EXPECT_NE(text, kFallbackText);
  }
  EXPECT_FALSE(Ran("ksfix_good"));
}

TEST_F(LoaderTest, NamesOf260CharactersOrMoreAreRefusedBeforeAnythingElse) {
  // A path of exactly 259 characters to a good library loads.
  const fs::path base = testkit::MakeTempDir("len");
  const std::string file = "libksfix_good.so";
  const std::size_t pad = 259 - base.string().size() - 2 - file.size();
  ASSERT_GT(pad, 0u);
  ASSERT_LT(pad, 256u);
  const fs::path folder = base / std::string(pad, 'd');
  fs::create_directory(folder);
  const std::wstring name259 = Wide(Install("ksfix_good", folder, file));
  ASSERT_EQ(name259.size(), 259u);
  EXPECT_EQ(Get(name259), S_OK);

  const fs::path folder260 = base / std::string(pad + 1, 'd');
  fs::create_directory(folder260);
  const std::wstring name260 = Wide(Install("ksfix_second", folder260, file));
  ASSERT_EQ(name260.size(), 260u);
  DebugOutputCapture debug;
  for (const std::wstring& name : {name260, name260 + L"x", std::wstring(300, L'a')}) {
    EXPECT_EQ(Get(name), static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_object, nullptr);
  }
  EXPECT_TRUE(debug.Texts().empty());
  EXPECT_FALSE(Ran("ksfix_second"));

  EXPECT_EQ(NotComDllGetInterface(nullptr, "Fixture", &m_object, nullptr),
            static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(NotComDllGetInterface(L"x.dll", "Fixture", nullptr, nullptr),
            static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
}

TEST_F(LoaderTest, ARefusedSignatureNeverRunsTheLibrary) {
  SetInstallValue(Wide(m_install));
  Install("ksfix_unsigned", m_install, "libksfix_unsigned.so");
  Install("ksfix_otherroot", m_install, "libksfix_otherroot.so");
  const fs::path changed = Install("ksfix_second", m_install, "libksfix_changed.so");
  {
    // One byte near the end, in the section table: a loader would not mind.
    std::FILE* f = std::fopen(changed.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, -20, SEEK_END);
    const int byte = std::fgetc(f);
    std::fseek(f, -20, SEEK_END);
    std::fputc(byte ^ 0x01, f);
    std::fclose(f);
  }
  const struct {
    const wchar_t* name;
    const char* fixture;
    const char* file;
    HRESULT expected;
  } cases[] = {
      {L"ksfix_unsigned.dll", "ksfix_unsigned", "libksfix_unsigned.so", TRUST_E_NOSIGNATURE},
      {L"ksfix_otherroot.dll", "ksfix_otherroot", "libksfix_otherroot.so", CERT_E_UNTRUSTEDROOT},
      {L"ksfix_changed.dll", "ksfix_second", "libksfix_changed.so", TRUST_E_BAD_DIGEST},
  };
  for (const auto& c : cases) {
    DebugOutputCapture debug;
    EXPECT_EQ(Get(c.name), c.expected) << c.fixture;
    EXPECT_EQ(m_object, nullptr);
    EXPECT_FALSE(Ran(c.fixture)) << c.fixture;
    EXPECT_EQ(debug.Texts(), std::vector<std::wstring>{FailureText(m_install / c.file, c.expected)});
  }

  // Without the install's trusted roots nothing is trusted.
  Install("ksfix_good", m_install, "libksfix_good.so");
  fs::remove(platform::folders::TrustRootFile());
  EXPECT_EQ(Get(L"ksfix_good.dll"), CERT_E_UNTRUSTEDROOT);
  EXPECT_FALSE(Ran("ksfix_good"));
}

TEST_F(LoaderTest, AnExpiredSignatureIsAccepted) {
  SetInstallValue(Wide(m_install));
  Install("ksfix_expired", m_install, "libksfix_expired.so");
  DebugOutputCapture debug;
  EXPECT_EQ(Get(L"ksfix_expired.dll", "Is:ksfix_expired"), S_OK);
  EXPECT_NE(m_object, nullptr);
  EXPECT_TRUE(Ran("ksfix_expired"));
  EXPECT_TRUE(debug.Texts().empty());
}

TEST_F(LoaderTest, ALibraryWithoutTheEntryPointIsReleasedAgain) {
  SetInstallValue(Wide(m_install));
  Install("ksfix_noexport", m_install, "libksfix_noexport.so");
  EXPECT_EQ(Get(L"ksfix_noexport.dll"), static_cast<HRESULT>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(m_object, nullptr);
  EXPECT_TRUE(Ran("ksfix_noexport"));
  EXPECT_TRUE(fs::exists(m_markers / "ksfix_noexport.unloaded"));
}

TEST_F(LoaderTest, ASignedFileThatIsNoLibraryGivesTheLoadError) {
  SetInstallValue(Wide(m_install));
  const std::string text = "just text";
  const fs::path file = m_install / "libtext.so";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  const std::vector<std::uint8_t> sig = platform::signing::SignDetached(
      std::vector<std::uint8_t>(text.begin(), text.end()), ReadFile(fs::path(KS_TEST_PKI_DIR) / "signer.key"),
      ReadFile(fs::path(KS_TEST_PKI_DIR) / "signer.pem"));
  ASSERT_FALSE(sig.empty());
  f = std::fopen(platform::signing::SignatureFileFor(file).c_str(), "wb");
  std::fwrite(sig.data(), 1, sig.size(), f);
  std::fclose(f);
  EXPECT_EQ(Get(L"text.dll"), static_cast<HRESULT>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(m_object, nullptr);
}

TEST_F(LoaderTest, CallsFromManyThreadsAtOnce) {
  SetInstallValue(Wide(m_install));
  Install("ksfix_good", m_install, "libksfix_good.so");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        void* object = nullptr;
        if (NotComDllGetInterface(L"ksfix_good.dll", "Fixture", &object, nullptr) == S_OK && object != nullptr) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_F(LoaderTest, InstallPathComesFromTheValueAsStored) {
  std::wstring path = L"unchanged";
  EXPECT_FALSE(GetPlatformLibraryPath(kInstallDirValue, L"libx.so", &path));
  EXPECT_EQ(path, L"unchanged");
  EXPECT_EQ(OpenKeyForRead(HKEY_LOCAL_MACHINE, kPlatformKey), nullptr);
  EXPECT_EQ(OpenKeyForRead(nullptr, kPlatformKey), nullptr);

  // Not expanded, whatever the type; read up to the first terminator.
  SetInstallValue(L"%HOME%/granite", REG_EXPAND_SZ);
  ASSERT_TRUE(GetPlatformLibraryPath(kInstallDirValue, L"libx.so", &path));
  EXPECT_EQ(path, L"%HOME%/granite/libx.so");
  const std::wstring twoStrings(L"/opt/a\0/opt/b", 13);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPlatformKey, kInstallDirValue, REG_MULTI_SZ, twoStrings.c_str(),
                            static_cast<DWORD>(twoStrings.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ASSERT_TRUE(GetPlatformLibraryPath(kInstallDirValue, L"libx.so", &path));
  EXPECT_EQ(path, L"/opt/a/libx.so");
  // A long folder is kept whole.
  const std::wstring longFolder = L"/" + std::wstring(400, L'f');
  SetInstallValue(longFolder);
  ASSERT_TRUE(GetPlatformLibraryPath(kInstallDirValue, L"libx.so", &path));
  EXPECT_EQ(path, longFolder + L"/libx.so");

  HKEY key = OpenKeyForRead(HKEY_LOCAL_MACHINE, kPlatformKey);
  ASSERT_NE(key, nullptr);
  EXPECT_NE(RegSetValueExW(key, L"w", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
