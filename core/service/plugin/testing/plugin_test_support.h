// For the plug-in's tests: the core debug log switched on into a fresh file,
// and the engine's control library installed the way the service finds it
// (signed, in the platform's install folder, its journal on).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/loader/platform_library_loader.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/plugin/pyrolith_plugin.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/signing/signed_file.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_hooks_file.h"
#include "tests/testkit/test_root.h"

namespace plugin_test {

namespace fs = std::filesystem;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_logFile = core::service::CoreDebugLogPath(platform::folders::CurrentUid());
    fs::create_directories(m_logFile.parent_path());
    // The process's log may hold the old file open.
    core::service::CCoreDebugLog::DestroyInstance();
    fs::remove(m_logFile);
    core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 1);
    core::service::CCoreDebugLog::Create();
  }

  void TearDown() override {
    // A test that failed half-way must not leave its plug-in to the next.
    core::service::CPyrolithPlugin::Stop();
    core::service::WriteRegistryDWORD(core::service::kCoreLoggingKey, core::service::kCoreLogLevelValue, 0);
  }

  std::string LogText() const {
    std::ifstream in(m_logFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // True when every text occurs in the log, in this order.
  ::testing::AssertionResult LogHasInOrder(const std::vector<std::string>& texts) const {
    const std::string log = LogText();
    std::size_t at = 0;
    for (const auto& text : texts) {
      const std::size_t found = log.find(text, at);
      if (found == std::string::npos) {
        return ::testing::AssertionFailure() << "\"" << text << "\" missing (or out of order) in:\n" << log;
      }
      at = found + text.size();
    }
    return ::testing::AssertionSuccess();
  }

  bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  fs::path m_logFile;
};

// The control library in a fresh install folder, with the engine's journal
// switched on into one file for the whole test program (the library reads
// that setting once per process).
class InstalledEngine {
 public:
  InstalledEngine() {
    testkit::TrustTestSigner(KS_TEST_PKI_DIR);
    testkit::InstallSignedLibrary(KS_NRVFWCTL_LIBRARY, m_install);
    testkit::SetPlatformInstallFolder(m_install);
    testkit::SetTestHook(platform::testhooks::kFirewallJournal, JournalFile().string());
  }

  // The platform's install folder without the library: the engine is absent.
  static void InstallNothing() {
    testkit::SetPlatformInstallFolder(testkit::MakeTempDir("empty-platform"));
  }

  static fs::path JournalFile() { return testkit::TestRoot() / "nrvfwctl-journal.log"; }

  static std::string Journal() {
    std::ifstream in(JournalFile());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:

  fs::path m_install = testkit::MakeTempDir("platform");
};

}  // namespace plugin_test
