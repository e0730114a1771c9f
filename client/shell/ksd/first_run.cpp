#include "client/shell/ksd/first_run.h"

#include <chrono>
#include <functional>

#include "client/requests/session_agency.h"
#include "client/server/product_settings.h"
#include "client/server/web_api_comms.h"
#include "client/shell/dialog_template.h"
#include "client/shell/ksd/comms_wizard.h"
#include "client/shell/lsp/install_state.h"
#include "client/shell/lsp/lsp_handler.h"
#include "client/shell/ui_services_proxy.h"
#include "common/fieldtext/prefs_value.h"
#include "common/loader/module_names.h"
#include "common/log/lw_logger.h"
#include "platform/folders/known_folders.h"
#include "platform/launch/installer_process.h"
#include "platform/text/codec.h"

namespace client::shell {
namespace {

constexpr DWORD kTrace = 1;
constexpr DWORD kError = 8;
// The tool waits for an administrator's answer: no bound but a day.
constexpr auto kToolLimit = std::chrono::hours(24);

common::log::LWLogger& Log() { return common::log::LWLogger::Instance(); }

// Runs the tool and waits for it; the user-interface thread, when this is
// it, keeps turning. False when it could not be started.
bool RunDiagTool(const std::string& toolSwitch) {
  const std::vector<std::string> command = DiagCommand(toolSwitch);
  if (command.empty()) {
    Log().Log(kError, L"RunDiagTool:no install folder for the diagnostics tool");
    return false;
  }
  Log().Log(kTrace, L"RunDiagTool:%s %s", platform::text::Utf8ToWide(command.front()).c_str(),
            platform::text::Utf8ToWide(toolSwitch).c_str());
  platform::launch::InstallerRun run;
  RunOffTheLoop([&] { run = platform::launch::RunProgramAndWait(command.front(), command, kToolLimit); });
  if (!run.started) {
    Log().Log(kError, L"RunDiagTool:the diagnostics tool could not be started");
    return false;
  }
  Log().Log(kTrace, L"RunDiagTool:the diagnostics tool ended with %d", run.exitCode);
  return true;
}

}  // namespace

bool TestWebServiceConnection(std::wstring& reply) {
  reply.clear();
  const auto status = client::server::CWebAPIComms().CommsTest(reply);
  if (status != client::server::WAPI_Success) {
    Log().Log(kError, L"RunCommsWizard:the web service's connection test failed (%d)", static_cast<int>(status));
    return false;
  }
  return true;
}

bool TestCategorisationServer(const std::wstring& reply) {
  const std::wstring port = common::fieldtext::ExtractPrefsValue(L"|agencyport|", reply);
  const std::wstring server = common::fieldtext::ExtractPrefsValue(L"|agencyserver|", reply);
  const long number = port.empty() ? 0 : std::wcstol(port.c_str(), nullptr, 10);
  if (server.empty() || number <= 0 || number > 65535 ||
      !client::requests::GetSessionAgencyComms().TestConnect(platform::text::WideToUtf8(server),
                                                             static_cast<std::uint16_t>(number))) {
    Log().Log(kError, L"RunCommsWizard:the categorisation server %s:%s cannot be reached", server.c_str(),
              port.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> DiagCommand(const std::string& toolSwitch) {
  const std::wstring folder = client::server::GetInstallDir();
  if (folder.empty()) return {};
  const std::string tool =
      (std::filesystem::path(platform::text::WideToUtf8(folder)) /
       platform::text::WideToUtf8(common::loader::PlatformFileName(L"lwdiag.exe")))
          .string();
  if (platform::folders::CurrentUid() == 0) return {tool, toolSwitch};
  return {platform::folders::UnderRoot("/usr/bin/pkexec").string(), tool, toolSwitch};
}

bool RunFirstRunCommsStep(bool installOnly, bool silent) {
  if (GetInstallState() > 0) return true;
  return RunCommsWizard(installOnly, silent);
}

bool EnsureLayeredProvider(bool installOnly, bool silent) {
  const int state = GetInstallState();
  if (state >= 2) {
    if (!CLSPHandler::IsInstalled()) {
      if (installOnly || silent) return RunDiagInstallLSP(silent);
      UIServicesProxy().ShowBrokenLSP();
    }
    return true;
  }
  if (state == 1) return RunDiagInstallLSP(silent);
  return true;
}

bool RunCommsWizard(bool installOnly, bool silent) {
  if (!installOnly && !silent) {
    CCommsWizard(InstalledCommsWizardHost()).DoModal();
    return true;
  }
  bool passed = false;
  RunOffTheLoop([&] {
    std::wstring reply;
    passed = TestWebServiceConnection(reply) && TestCategorisationServer(reply);
  });
  if (!passed) return false;
  // A member's client cannot write the machine hive; the tool records the
  // state as root.
  RaiseInstallState(1);
  return RunDiagInstallLSP(silent);
}

bool RunDiagInstallLSP(bool silent) {
  RunDiagTool(silent ? "-silentinstalllsp" : "-installlsp");
  return true;
}

bool RunDiagFixToolbar(bool silent) { return RunDiagTool(silent ? "-silentfixtoolbar" : "-fixtoolbar"); }

void FixToolbarOnce() {
  if (GetInstallState(kToolbarStateValue) > 0) return;
  RunDiagFixToolbar(true);
  RaiseInstallState(1, kToolbarStateValue);
}

void EnableToolbarOnce() {
  if (GetInstallState(kToolbarEnableStateValue) > 0) return;
  RaiseInstallState(1, kToolbarEnableStateValue);
}

}  // namespace client::shell
