#include "client/shell/ksd/comms_wizard.h"

#include <filesystem>

#include "client/server/product_settings.h"
#include "client/shell/app_message_box.h"
#include "client/shell/dialog_template.h"
#include "client/shell/icon_kinds.h"
#include "client/shell/ksd/first_run.h"
#include "client/shell/lsp/install_state.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/lw_logger.h"
#include "platform/session/system_restart.h"
#include "platform/shell/shell_open.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/message_box.h"

namespace client::shell {
namespace {

// Controls of the template.
constexpr const char* kIdTest = "1051";         // the first "test" button
constexpr const char* kIdRetry = "1048";        // another try, later the restart
constexpr const char* kIdHelp = "1047";
constexpr const char* kIdIntro = "1043";
constexpr const char* kIdEnding = "1042";
constexpr const char* kIdResults = "1041";      // the rows' box
constexpr const char* kIdServiceIcon = "1039";
constexpr const char* kIdServiceText = "1049";
constexpr const char* kIdServerCaption = "1044";  // row 2's caption
constexpr const char* kIdServerIcon = "1045";
constexpr const char* kIdServerText = "1050";

constexpr int kStringTesting = 660;
constexpr int kStringPassed = 661;
constexpr int kStringFailed = 662;
constexpr int kStringClose = 663;
constexpr int kStringTryAgain = 664;
constexpr int kStringIntro = 665;
constexpr int kStringSucceeded = 666;
constexpr int kStringFailedEnding = 667;
constexpr int kStringNoRestart = 691;
constexpr int kStringRestart = 692;
constexpr int kStringTitle = 866;

constexpr int kIconFailure = 3;
constexpr int kIconPending = 5;
constexpr int kIconSuccess = 6;
constexpr int kSmallIconPixels = 16;

common::log::LWLogger& Log() { return common::log::LWLogger::Instance(); }

}  // namespace

CommsWizardHost InstalledCommsWizardHost() {
  CommsWizardHost host;
  host.testWebService = [](std::wstring& reply) { return TestWebServiceConnection(reply); };
  host.testCategorisationServer = [](const std::wstring& reply) { return TestCategorisationServer(reply); };
  host.install = [] {
    RaiseInstallState(1);
    RunDiagInstallLSP(false);
  };
  host.restart = [] {
    std::string why;
    if (platform::session::RequestSystemRestart(&why)) return true;
    Log().Log(8, L"CCommsWizard:the restart was refused: %s", platform::text::Utf8ToWide(why).c_str());
    return false;
  };
  host.openHelp = [] {
    const std::filesystem::path page =
        std::filesystem::path(platform::text::WideToUtf8(client::server::GetInstallDir())) / "resources" /
        "nocomms.htm";
    platform::shell::ShellOpen(platform::text::Utf8ToWide(page.string()));
  };
  host.messageBox = [](const std::wstring& text, unsigned flags) { return AppMessageBox(text, flags); };
  return host;
}

CCommsWizard::CCommsWizard(CommsWizardHost host) : m_host(std::move(host)) {}

CCommsWizard::~CCommsWizard() = default;

int CCommsWizard::DoModal() {
  m_window = LoadDialogTemplate(kTemplateCommsWizard, DialogProductName());
  if (m_window == nullptr) return platform::ui::IDCANCEL;
  m_window->OnClicked(kIdTest, [this] { OnTestOrRestart(); });
  m_window->OnClicked(kIdRetry, [this] { OnTestOrRestart(); });
  m_window->OnClicked(kIdHelp, [this] {
    if (m_host.openHelp) m_host.openHelp();
  });
  m_window->OnClicked(kIdCancel, [this] {
    m_closed = true;
    m_window->EndModal(platform::ui::IDCANCEL);
  });
  m_window->OnClose([this] { m_closed = true; });
  OnShown();
  const int answer = RunDialogModal(kTemplateCommsWizard, *m_window);
  m_window.reset();
  return answer;
}

void CCommsWizard::OnShown() {
  m_state = kCommsWizardReady;
  const std::wstring shortName = DialogShortProductName();
  m_window->SetText(kIdIntro,
                    BundleString(kStringIntro,
                                 L"%s tests whether this computer can reach the %s servers. Click Test to begin.",
                                 {shortName, shortName}));
}

void CCommsWizard::OnTestOrRestart() {
  if (m_busy) return;
  if (m_state == kCommsWizardPassed) {
    Restart();
    return;
  }
  ResetPage();
  RunTest();
}

void CCommsWizard::ResetPage() {
  for (const char* id : {kIdEnding, kIdHelp, kIdServiceText, kIdServerText, kIdResults, kIdServerCaption,
                         kIdServiceIcon, kIdServerIcon, kIdRetry}) {
    platform::ui::SetShown(*m_window, id, false);
  }
  m_window->SetSensitive(kIdTest, false);
}

void CCommsWizard::SetRow(const char* iconId, const char* textId, int iconKind, int stringId) {
  platform::ui::SetImageFileAtSize(*m_window, iconId, IconFileForKind(iconKind), kSmallIconPixels);
  static const wchar_t* const kFallbacks[] = {L"Testing...", L"Passed", L"Failed"};
  m_window->SetText(textId, BundleString(stringId, kFallbacks[stringId - kStringTesting]));
  platform::ui::SetShown(*m_window, iconId, true);
  platform::ui::SetShown(*m_window, textId, true);
}

void CCommsWizard::RunTest() {
  m_busy = true;
  m_window->SetText(kDialogRoot, BundleString(kStringTitle, L"%s connection test", {DialogProductName()}));
  m_window->SetSensitive(kIdRetry, false);
  platform::ui::SetShown(*m_window, kIdResults, true);

  SetRow(kIdServiceIcon, kIdServiceText, kIconPending, kStringTesting);
  std::wstring reply;
  bool serviceReached = false;
  RunOffTheLoop([&] { serviceReached = m_host.testWebService && m_host.testWebService(reply); });
  bool serverReached = false;
  if (!serviceReached) {
    SetRow(kIdServiceIcon, kIdServiceText, kIconFailure, kStringFailed);
    platform::ui::SetShown(*m_window, kIdServerCaption, true);
    SetRow(kIdServerIcon, kIdServerText, kIconFailure, kStringFailed);
  } else {
    SetRow(kIdServiceIcon, kIdServiceText, kIconSuccess, kStringPassed);
    platform::ui::SetShown(*m_window, kIdServerCaption, true);
    SetRow(kIdServerIcon, kIdServerText, kIconPending, kStringTesting);
    RunOffTheLoop([&] { serverReached = m_host.testCategorisationServer && m_host.testCategorisationServer(reply); });
    SetRow(kIdServerIcon, kIdServerText, serverReached ? kIconSuccess : kIconFailure,
           serverReached ? kStringPassed : kStringFailed);
  }
  m_busy = false;
  // Closed while the tests ran: nothing is installed behind the reader's back.
  if (m_closed) return;
  if (serverReached) {
    SuccessEnding();
  } else {
    FailureEnding();
  }
}

void CCommsWizard::SuccessEnding() {
  m_state = kCommsWizardPassed;
  m_window->SetText(kIdEnding, BundleString(kStringSucceeded,
                                            L"This computer can reach the %s servers. The filter is being installed.",
                                            {DialogShortProductName()}));
  platform::ui::SetShown(*m_window, kIdEnding, true);
  m_window->SetText(kIdCancel, BundleString(kStringClose, L"Close"));
  m_busy = true;
  if (m_host.install) m_host.install();
  m_busy = false;
  if (m_closed) return;
  // The preload list reaches the programs started from now on; those
  // already running are filtered after a restart, which is offered here.
  m_window->SetText(kIdRetry, BundleString(kStringRestart, L"Restart now"));
  platform::ui::SetShown(*m_window, kIdRetry, true);
  m_window->SetSensitive(kIdRetry, true);
}

void CCommsWizard::FailureEnding() {
  m_window->SetText(kIdEnding,
                    BundleString(kStringFailedEnding, L"This computer cannot reach the %s servers.",
                                 {DialogShortProductName()}));
  platform::ui::SetShown(*m_window, kIdEnding, true);
  m_window->SetText(kIdRetry, BundleString(kStringTryAgain, L"Try again"));
  platform::ui::SetShown(*m_window, kIdRetry, true);
  m_window->SetSensitive(kIdRetry, true);
  platform::ui::SetShown(*m_window, kIdHelp, true);
  m_state = kCommsWizardFailed;
}

void CCommsWizard::Restart() {
  bool restarting = false;
  m_busy = true;
  m_window->SetSensitive(kIdRetry, false);
  RunOffTheLoop([&] { restarting = m_host.restart && m_host.restart(); });
  m_busy = false;
  if (restarting || m_closed) return;
  m_window->SetSensitive(kIdRetry, true);
  if (m_host.messageBox) {
    m_host.messageBox(BundleString(kStringNoRestart, L"%s could not restart the computer. Please restart it yourself.",
                                   {DialogShortProductName()}),
                      platform::ui::MB_ICONINFORMATION);
  }
}

}  // namespace client::shell
