// The first run's decisions by the install state and the preload list: which
// run of the diagnostics tool each start asks for (a recording stand-in of
// the tool in the install folder), and that a start with the state already
// past the tests tests nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/shell/ksd/first_run.h"
#include "client/shell/lsp/install_state.h"
#include "platform/preload/preload_catalog.h"
#include "platform/registry/winreg.h"
#include "tests/testkit/test_root.h"

namespace client::shell {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void DeleteState() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kInstallStateValue);
  RegCloseKey(key);
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "run as a member the tool goes through pkexec";
    m_install = testkit::MakeTempDir("opt");
    m_runs = m_install / "runs";
    const fs::path tool = m_install / "lwdiag";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << m_runs.string() << "\n";
    ::chmod(tool.c_str(), 0755);
    const std::wstring dir = m_install.wstring();
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Dir", REG_SZ, dir.c_str(),
                              static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    fs::create_directories(platform::preload::CatalogPath().parent_path());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    DeleteState();
    fs::remove(platform::preload::CatalogPath());
  }
  void SetState(int state) {
    DeleteState();
    if (state != -1) {
      ASSERT_TRUE(RaiseInstallState(state));
    }
  }
  std::string TakeRuns() {
    std::string runs = ReadAll(m_runs);
    fs::remove(m_runs);
    return runs;
  }
  fs::path m_install;
  fs::path m_runs;
};

TEST_F(FirstRunTest, TheStateAndTheListDecideWhichInstallationRuns) {
  const struct {
    const char* what;
    int state;
    bool listed;
    bool installOnly;
    bool silent;
    std::string runs;
  } cases[] = {
      {"nothing done yet: nothing before the tests", -1, false, false, true, ""},
      {"tests passed, not installed: installs again", 1, false, false, false, "-installlsp\n"},
      {"tests passed, silently", 1, false, false, true, "-silentinstalllsp\n"},
      {"installed and listed: nothing", 3, true, false, false, ""},
      {"installed, line gone, an installation run: reinstalls", 3, false, true, false, "-installlsp\n"},
      {"installed, line gone, silent: reinstalls silently", 2, false, false, true, "-silentinstalllsp\n"},
      {"installed, line gone, a normal start: only the notice", 3, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetState(c.state);
    if (c.listed) {
      std::ofstream(platform::preload::CatalogPath()) << "/opt/kinshield/libbkw.so\n";
    } else {
      fs::remove(platform::preload::CatalogPath());
    }
    EXPECT_TRUE(EnsureLayeredProvider(c.installOnly, c.silent));
    EXPECT_EQ(TakeRuns(), c.runs);
  }
}

TEST_F(FirstRunTest, AStateAboveZeroSkipsTheConnectionTests) {
  SetState(1);
  // No web service is configured: a test would fail the step.
  EXPECT_TRUE(RunFirstRunCommsStep(false, true));
  EXPECT_EQ(TakeRuns(), "");
  SetState(-1);
  EXPECT_FALSE(RunFirstRunCommsStep(false, true));
  EXPECT_EQ(TakeRuns(), "");
}

TEST(DiagCommandTest, AMemberGoesThroughPkexecAndRootRunsTheToolItself) {
  const std::wstring dir = L"/opt/ks";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Settings", L"Dir", REG_SZ, dir.c_str(),
                            static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const std::vector<std::string> command = DiagCommand("-installlsp");
  if (::geteuid() == 0) {
    EXPECT_EQ(command, (std::vector<std::string>{"/opt/ks/lwdiag", "-installlsp"}));
  } else {
    ASSERT_EQ(command.size(), 3u);
    EXPECT_EQ(fs::path(command[0]).filename(), "pkexec");
    EXPECT_EQ(command[1], "/opt/ks/lwdiag");
  }
}

}  // namespace
}  // namespace client::shell
