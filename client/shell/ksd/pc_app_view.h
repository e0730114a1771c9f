// The HTML view inside the main window: the client's pages from the
// resource bundle (the start page, the administration wizard), links that
// leave for the desktop's browser ("bkwh://"), form posts, and the keys the
// view never passes on (Ctrl+N, Ctrl+O, Ctrl+L and F5: no new windows, no
// files, no address, no reload). Every navigation is decided by
// DecideNavigation (app_pages.h); a new view starts on the administration
// wizard page. The page itself is shown by the view process, which has none
// of the client's rights (client/shell/page_view.h); what it asks is
// decided here. A view that could not start shows a short text in its
// place; the window makes a new one at its next showing. User-interface
// thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/shell/app_pages.h"
#include "client/shell/page_view.h"
#include "platform/ui/gtk/remote_html_view.h"

namespace client::shell {

struct ViewHost {
  // The bundle's module folder (its pages' addresses name it).
  std::filesystem::path modulePath;
  NavigationScope scope;
  // Opens a web address with the desktop's browser; false when it could
  // not be handed on.
  std::function<bool(const std::wstring& url)> openOutside;
  // The start page's facts, read at each showing.
  std::function<StartPageFacts()> startPageFacts;
  // Starts the view program with its channel (platform::ui::ViewStart).
  platform::ui::ViewStart startView;
  // The view program the view's process must run.
  std::filesystem::path viewProgram;
};

class CPCAppView {
 public:
  // Null without a display. Loads the administration wizard page.
  static std::unique_ptr<CPCAppView> Create(ViewHost host);

  // Loads `url` with the request header "FromApp: Yes" when
  // DecideNavigation lets it proceed.
  void Navigate(const std::wstring& url);
  // Posts `fields` to `url` (form-encoded, UTF-8) when the URL may be
  // reached. The values never reach a log.
  void NavigatePost(const std::wstring& url, const FormFields& fields);
  void LoadSplashScreen();
  void OpenNewAdminWizard();

  // True for the keys the view swallows (GDK key value in upper case).
  static bool IsSwallowedKey(unsigned keyValue, bool control);

  platform::ui::RemoteHtmlView& Html() { return *m_html; }
  // The address shown.
  std::string Uri() const { return m_html->Uri(); }
  // The last page that finished loading, and how many have.
  const std::string& LastLoaded() const { return m_lastLoaded; }
  int LoadCount() const { return m_loadCount; }
  // How many navigations of the view were decided.
  int DecisionCount() const { return m_decisionCount; }

 private:
  explicit CPCAppView(ViewHost host);
  bool OnNavigation(const std::string& url);

  ViewHost m_host;
  std::unique_ptr<platform::ui::RemoteHtmlView> m_html;
  std::string m_lastLoaded;
  int m_loadCount = 0;
  int m_decisionCount = 0;
};

}  // namespace client::shell
