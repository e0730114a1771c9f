// The built, signed libnrvbkwcore.so as the client meets it: found and
// checked by the platform-library loader, and opened by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/loader/platform_library_loader.h"
#include "core/clientlib/nrvbkwcore.h"
#include "platform/library/module.h"
#include "platform/signing/signed_file.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    testkit::InstallSignedLibrary(KS_NRVBKWCORE_LIBRARY, m_install);
  }

  fs::path Installed() const { return m_install / fs::path(KS_NRVBKWCORE_LIBRARY).filename(); }

  fs::path m_install = testkit::MakeTempDir("install");
};

TEST_F(LibraryTest, TheLoaderGivesAnObjectForTheCreateNameOnly) {
  const std::wstring path = Installed().wstring();
  void* object = nullptr;
  ASSERT_EQ(common::loader::NotComDllGetInterface(path.c_str(), NrvBKWCore::kCreateName, &object, nullptr), 0);
  ASSERT_NE(object, nullptr);
  auto* ctrl = static_cast<NrvBKWCore::IParentalCtrl*>(object);
  NrvBKWCore::IContentFilter* filter = nullptr;
  EXPECT_EQ(ctrl->RegisterAsContentFilter(&filter), 0);
  EXPECT_NE(filter, nullptr);

  // The loader hands back what the entry point left: for every other name
  // that is the null it set first.
  for (const char* name : {"BKWCoreUnregisterParentalCtrlClientDestroy", "bkwcoreregisterparentalctrlclientcreate",
                           "BKWCoreRegisterParentalCtrlClientCreat", "BKWCoreRegisterParentalCtrlClientCreateX", ""}) {
    void* other = nullptr;
    EXPECT_EQ(common::loader::NotComDllGetInterface(path.c_str(), name, &other, nullptr), 0) << name;
    EXPECT_EQ(other, nullptr) << name;
  }
}

TEST_F(LibraryTest, ExportsBothEntryNamesAndKeepsLoadedAfterTheLastClose) {
  platform::signing::SignedFile file;
  ASSERT_EQ(file.Open(Installed()), S_OK);
  DWORD error = 0;
  HMODULE module = platform::library::LoadSignedLibrary(file, &error);
  ASSERT_NE(module, nullptr) << error;
  auto entry = reinterpret_cast<NrvBKWCore::EntryPoint>(GetProcAddress(module, NrvBKWCore::kEntryPointName));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(GetProcAddress(module, "_Z24NotComDllGetInterfaceBKWPKcPPv"), nullptr);
  // Nothing of what the library is made of is exported.
  EXPECT_EQ(GetProcAddress(module, "_ZN4core9clientlib25CreateParentalCtrlClientEPPv"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "_ZN16CNamedPipeClient5StartEv"), nullptr);

  const auto untouched = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5a5a5a5a));
  for (const char* name : {"BKWCoreUnregisterParentalCtrlClientDestroy", "BKWCOREREGISTERPARENTALCTRLCLIENTCREATE",
                           "BKWCoreRegisterParentalCtrlClientCreat", "BKWCoreRegisterParentalCtrlClientCreatee",
                           "KWCoreRegisterParentalCtrlClientCreate"}) {
    void* object = untouched;
    EXPECT_EQ(entry(name, &object), 0) << name;
    EXPECT_EQ(object, untouched) << name;
  }

  void* object = nullptr;
  ASSERT_EQ(entry(NrvBKWCore::kCreateName, &object), 0);
  ASSERT_NE(object, nullptr);
  void* second = nullptr;
  ASSERT_EQ(entry(NrvBKWCore::kCreateName, &second), 0);
  EXPECT_NE(second, object);

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(platform::library::ModuleFromAddress(reinterpret_cast<const void*>(entry)), module);
  // The object still works: its senders answer (no core runs here, so
  // they fail as without a core), and its parts are where they were.
  auto* ctrl = static_cast<NrvBKWCore::IParentalCtrl*>(object);
  NrvBKWCore::IContentFilter* filter = nullptr;
  NrvBKWCore::IContentFilter* again = nullptr;
  ASSERT_EQ(ctrl->RegisterAsContentFilter(&filter), 0);
  ASSERT_EQ(ctrl->RegisterAsContentFilter(&again), 0);
  EXPECT_EQ(filter, again);
  EXPECT_EQ(filter->Reserved2(nullptr), NrvBKWCore::kResultFail);
  EXPECT_EQ(filter->RefreshUserData(), NrvBKWCore::kResultFail);
}

}  // namespace
