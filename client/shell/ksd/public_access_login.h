// The public-access login window (template 181): a public hotspot's
// sign-in page in a view of its own, for a member whose computer cannot
// reach the web service until the hotspot lets it through. Each link the
// member follows wakes the ping worker; once the web service answers, the
// window says so, asks for the login with the stored credentials and
// refuses further links. At most one exists; it deletes itself when closed.
//
// The page is not ours: it is shown by a view process of its own, as the
// member (page_view.h), whose view keeps nothing, has none of the bundle's
// pages, opens no window, takes no download and follows only web addresses
// (http and https). User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/gtk/builder_window.h"
#include "platform/ui/gtk/remote_html_view.h"

namespace client::shell {

class CPingServerThread;

struct PublicAccessHost {
  std::function<std::wstring()> productName;
  // The web service answers; unset: the web service's ping.
  std::function<bool()> ping;
  // The hotspot page's address; unset: "http://<web service host>/wifi/default.php".
  std::function<std::wstring()> pageAddress;
};

// Filter states posted when the window closes.
inline constexpr int kPublicAccessClosedConnected = 2;
inline constexpr int kPublicAccessClosedOffline = 0;

class CPublicAccessLoginDlg {
 public:
  // The open window, or null.
  static CPublicAccessLoginDlg* Open();
  ~CPublicAccessLoginDlg();

  platform::ui::BuilderWindow& Window() { return *m_window; }
  platform::ui::RemoteHtmlView& View() { return *m_view; }
  bool IsConnected() const { return m_connected; }
  // The last page that finished loading, and how many have.
  const std::string& LastLoaded() const { return m_lastLoaded; }
  int LoadCount() const { return m_loadCount; }
  // Links refused since the web service answered.
  int RefusedAfterConnection() const { return m_refusedAfterConnection; }
  // The close box: the filter state is posted (2 connected, else 0), the
  // ping worker stops and the window goes.
  void Close();

 private:
  friend void ShowPublicAccessLogin(PublicAccessHost host);
  explicit CPublicAccessLoginDlg(PublicAccessHost host);
  bool Create();
  bool OnBeforeNavigate(const std::string& url);
  void OnConnectionEstablished();

  PublicAccessHost m_host;
  std::unique_ptr<platform::ui::BuilderWindow> m_window;
  std::unique_ptr<platform::ui::RemoteHtmlView> m_view;
  CPingServerThread* m_ping = nullptr;
  std::shared_ptr<std::function<void()>> m_notice;
  bool m_firstNavigation = true;
  bool m_connected = false;
  std::string m_lastLoaded;
  int m_loadCount = 0;
  int m_refusedAfterConnection = 0;
};

// Opens the window unless one is open.
void ShowPublicAccessLogin(PublicAccessHost host);
bool IsPublicAccessLoginOpen();

}  // namespace client::shell
