// The connection wizard: the first run's window, in provider mode, that
// tests whether this computer reaches the web service and the
// categorisation server it names, a row for each with a mark (pending,
// passed, failed) and a word, and then either has the diagnostics tool
// install the socket filter (both passed) or offers another try and a help
// page. Once installed, the computer can be restarted from it, so that the
// programs already running are filtered too.
//
// The tests wait on the network, so they run off the user-interface thread
// while the window keeps painting; the buttons are off meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::ui {
class BuilderWindow;
}

namespace client::shell {

inline constexpr int kTemplateCommsWizard = 152;

// The wizard's state.
enum CommsWizardState : std::int32_t {
  kCommsWizardReady = 0,
  kCommsWizardFailed = 3,  // a test failed: another try is offered
  kCommsWizardPassed = 4,  // both passed: the filter is installed, restart offered
};

// What the wizard reaches outside itself; InstalledCommsWizardHost gives the
// real ones.
struct CommsWizardHost {
  // The web service's connection test; its answer names the categorisation
  // server. Run off the user-interface thread.
  std::function<bool(std::wstring& reply)> testWebService;
  // The categorisation server named in that answer. Off the thread as well.
  std::function<bool(const std::wstring& reply)> testCategorisationServer;
  // Both passed: "InstallState" 1 and the diagnostics tool's visible
  // installation, waited for with the loop turning.
  std::function<void()> install;
  // Asks for the computer's restart; false when it was refused. Off the
  // thread (it may wait for an administrator's consent).
  std::function<bool()> restart;
  // Opens the help page about connection failures.
  std::function<void()> openHelp;
  std::function<int(const std::wstring& text, unsigned flags)> messageBox;
};
CommsWizardHost InstalledCommsWizardHost();

class CCommsWizard {
 public:
  explicit CCommsWizard(CommsWizardHost host);
  ~CCommsWizard();

  // Runs the window modally; its answer (IDCANCEL when closed, or without
  // a display).
  int DoModal();
  CommsWizardState State() const { return m_state; }

 private:
  void OnShown();
  // Buttons 1048 and 1051: a test in the ready and failed states, the
  // restart once passed.
  void OnTestOrRestart();
  void ResetPage();
  void RunTest();
  void SetRow(const char* iconId, const char* textId, int iconKind, int stringId);
  void SuccessEnding();
  void FailureEnding();
  void Restart();

  CommsWizardHost m_host;
  std::unique_ptr<platform::ui::BuilderWindow> m_window;
  CommsWizardState m_state = kCommsWizardReady;
  bool m_busy = false;
  bool m_closed = false;  // cancelled or closed: no ending is acted on
};

}  // namespace client::shell
