// The client's road to desktop notifications in a GUI test: the toast
// bridge installed signed in the test's install folder and loaded, and the
// request queue started with its toasts; stopped again at the end of the
// scope. The fake notification service must own its name first.
#pragma once

#include <filesystem>

#include "client/shell/ksd/toast_bridge_module.h"
#include "client/shell/ui_request_manager.h"
#include "tests/testkit/platform_install.h"
#include "tests/testkit/test_root.h"

namespace guitest {

class ToastRoad {
 public:
  // False when the bridge does not load or the queue does not start.
  bool Start(const char* bridgeLibrary, const char* pkiFolder) {
    testkit::TrustTestSigner(pkiFolder);
    const std::filesystem::path install = testkit::TestRoot() / "opt" / "kinshield";
    testkit::InstallSignedLibrary(bridgeLibrary, install);
    if (!m_bridge.Load(install.wstring())) return false;
    GetUIRequestManager().SetToasts(m_bridge.Factory());
    m_started = GetUIRequestManager().Start();
    return m_started;
  }
  ~ToastRoad() {
    if (!m_started) return;
    GetUIRequestManager().Stop();
    GetUIRequestManager().SetToasts({});
  }

 private:
  client::shell::ToastBridgeModule m_bridge;
  bool m_started = false;
};

}  // namespace guitest
