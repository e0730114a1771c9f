// The control library as the core meets it: found in the platform's install
// folder, its signature checked, loaded through the platform-library loader
// and asked for "PyrolithRegisterPointProduct3".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/loader/platform_library_loader.h"
#include "platform/folders/known_folders.h"
#include "platform/netfilter/testing/netns_testing.h"
#include "platform/netfilter/nf_tables_socket.h"
#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_guid.h"
#include "platform/nrvfire/fw_ids.h"
#include "platform/registry/winreg.h"
#include "platform/signing/signed_file.h"
#include "platform/text/codec.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_hooks_file.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace NrvFire;

constexpr GUID kClass = {0x9181CD33, 0x2825, 0x4A7F, {0xB7, 0xC5, 0x84, 0xF8, 0xD8, 0x2F, 0x35, 0x42}};
constexpr GUID kProduct = {0x83BA9817, 0xB3A0, 0x4E34, {0xAB, 0xAD, 0xE5, 0xAA, 0x30, 0x34, 0x76, 0xE9}};
constexpr GUID kPlugin = {0x58008072, 0x4EBF, 0x422F, {0x8E, 0xBA, 0xEA, 0xAE, 0x8F, 0x9D, 0x7F, 0x81}};

class NullPlugin final : public IStreamInspectPlugin {
 public:
  FWSTATUS InspectInbound(IRequest*) override { return 0; }
  FWSTATUS InspectOutbound(IRequest*) override { return 0; }
  FWSTATUS ConnectInbound(IRequest*) override { return 0; }
  FWSTATUS ConnectOutbound(IRequest*) override { return 0; }
  void ConnectionClosed(IConnection*) override {}
  FWSTATUS OnRegistered() override { return 0; }
  void OnUnregistered() override { ++unregistered; }
  GUID GetPluginId() override { return kPlugin; }
  FWSTATUS RedirectOutboundConnect(IRequest*) override { return 0; }
  int unregistered = 0;
};

class ControlLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    testkit::InstallSignedLibrary(KS_NRVFWCTL_LIBRARY, m_install);
    ASSERT_TRUE(testkit::SetPlatformInstallFolder(m_install));
    // Read once, when the library first hands out its factory.
    testkit::SetTestHook(platform::testhooks::kFirewallJournal, JournalFile().string());
  }

  // One file for the whole test program, as the library reads its setting
  // once per process.
  static fs::path JournalFile() { return testkit::TestRoot() / "nrvfwctl-journal.log"; }

  static std::string Journal() {
    std::ifstream in(JournalFile());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path m_install = testkit::MakeTempDir("platform");
};

TEST_F(ControlLibraryTest, AnswersTheFactoryThatRegistersThePointProductAndItsPlugIn) {
  void* object = nullptr;
  ASSERT_EQ(common::loader::NotComDllGetInterface(kControlLibraryName, kRegisterPointProductInterface, &object,
                                                  nullptr),
            S_OK);
  ASSERT_NE(object, nullptr);
  auto* factory = static_cast<IRegisterPointProduct*>(object);
  IPyrolithControl* control = nullptr;
  ASSERT_EQ(factory->RegisterPointProduct(&control, kClass, kProduct), 0);
  IPolicyManager* manager = nullptr;
  ASSERT_EQ(control->GetPolicyManager(&manager, IID_IPolicyManager), 0);
  IPolicyBuilder* builder = nullptr;
  ASSERT_EQ(manager->CreatePolicyBuilder(&builder), 0);
  ASSERT_EQ(builder->SetPolicyId(GUID{0x093B2F6A, 0x4D23, 0x423E, {0xBE, 0xD5, 0x20, 0x10, 0xAF, 0x4E, 0x89, 0x09}},
                                 FW_POLICY_TYPE_STREAM),
            0);
  ASSERT_EQ(manager->ApplyPolicyBuilder(builder), 0);
  NullPlugin plugin;
  IStreamInspectSink* sink = nullptr;
  ASSERT_EQ(control->RegisterUserModePlugin(kPlugin, &plugin, IID_IStreamInspectSink, &sink), 0);
  EXPECT_NE(sink, nullptr);
  IProcessInfoService* processes = nullptr;
  ASSERT_EQ(control->GetProcessInfoService(&processes, IID_IProcessInfoService), 0);
  processes->Release();

  EXPECT_EQ(control->UnregisterById(kPlugin), 0);
  EXPECT_EQ(plugin.unregistered, 1);
  builder->Release();
  manager->Release();
  EXPECT_EQ(control->UnregisterById(kProduct), 0);
  control->Release();
  factory->Release();

  const std::string journal = Journal();
  EXPECT_NE(journal.find("register-point-product id=" + FormatGuidUtf8(kProduct)), std::string::npos) << journal;
  EXPECT_NE(journal.find("register-plugin id=" + FormatGuidUtf8(kPlugin)), std::string::npos) << journal;
  EXPECT_NE(journal.find("unregister id=" + FormatGuidUtf8(kProduct) + " point-product status=0"), std::string::npos);
}

TEST_F(ControlLibraryTest, AnswersNoOtherInterface) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(common::loader::NotComDllGetInterface(kControlLibraryName, "PyrolithRegisterPointProduct2", &object,
                                                  nullptr),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

TEST_F(ControlLibraryTest, IsRefusedWithoutItsSignature) {
  fs::remove(platform::signing::SignatureFileFor(m_install / fs::path(KS_NRVFWCTL_LIBRARY).filename()));
  void* object = nullptr;
  EXPECT_EQ(common::loader::NotComDllGetInterface(kControlLibraryName, kRegisterPointProductInterface, &object,
                                                  nullptr),
            TRUST_E_NOSIGNATURE);
  EXPECT_EQ(object, nullptr);
}

// In a child process of the test program (the library reads its settings
// once per process), inside a private network namespace: loads the library,
// registers a point product and exits with 10 when the redirect table was
// there while it was registered and 11 when it was not; any other code is a
// failure on the way.
[[noreturn]] void RegisterAndExitWithTableState() {
  if (!platform::netfilter::testing::EnterPrivateNetwork().empty()) _exit(3);
  auto session = platform::netfilter::NfTablesSocket::Open();
  void* object = nullptr;
  if (session == nullptr ||
      common::loader::NotComDllGetInterface(kControlLibraryName, kRegisterPointProductInterface, &object, nullptr) !=
          S_OK) {
    _exit(4);
  }
  auto* factory = static_cast<IRegisterPointProduct*>(object);
  IPyrolithControl* control = nullptr;
  if (factory->RegisterPointProduct(&control, kClass, kProduct) != 0) _exit(5);
  const bool intercepted = session->HasTable("kinshield");
  if (control->UnregisterById(kProduct) != 0 || session->HasTable("kinshield")) _exit(6);
  _exit(intercepted ? 10 : 11);
}

TEST_F(ControlLibraryTest, InterceptsConnectionsOnlyWhenTheSettingSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, nftables)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Never left behind for a later load of the library in this process.
  struct Cleanup {
    ~Cleanup() {
      testkit::RemoveTestHook(platform::testhooks::kFirewallInterception);
    }
  } cleanup;
  struct Case {
    const char* name;
    std::optional<DWORD> setting;
    int exitCode;
  };
  for (const Case& c : {Case{"missing, under a root folder", std::nullopt, 11}, Case{"on", 1, 10}, Case{"off", 0, 11}}) {
    SCOPED_TRACE(c.name);
    if (c.setting) {
      testkit::SetTestHook(platform::testhooks::kFirewallInterception, std::to_string(*c.setting));
    }
    EXPECT_EXIT(RegisterAndExitWithTableState(), ::testing::ExitedWithCode(c.exitCode), "");
  }
}

}  // namespace
