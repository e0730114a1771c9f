#include "client/shell/ksd/pc_app_view.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log/debug_log_file.h"
#include "platform/text/codec.h"

namespace client::shell {
namespace {

// GDK key values of the keys the view swallows.
constexpr unsigned kKeyN = 0x04E;
constexpr unsigned kKeyO = 0x04F;
constexpr unsigned kKeyL = 0x04C;
constexpr unsigned kKeyF5 = 0xFFC2;
// The keys the view swallows, with Ctrl held or not.
constexpr std::pair<unsigned, bool> kSwallowedKeys[] = {
    {kKeyF5, false}, {kKeyF5, true}, {kKeyN, true}, {kKeyO, true}, {kKeyL, true}};

common::log::DebugLogFile& DebugLog() { return common::log::DebugLogFile::Instance(); }

}  // namespace

std::unique_ptr<CPCAppView> CPCAppView::Create(ViewHost host) {
  std::unique_ptr<CPCAppView> view(new CPCAppView(std::move(host)));
  platform::ui::RemoteHtmlViewHandlers handlers = BundleViewHandlers();
  CPCAppView* self = view.get();
  handlers.start = view->m_host.startView;
  handlers.viewProgram = view->m_host.viewProgram;
  handlers.decideNavigation = [self](const std::string& url) { return self->OnNavigation(url); };
  handlers.swallowedKeys.assign(std::begin(kSwallowedKeys), std::end(kSwallowedKeys));
  // The view's process takes seconds to start: the window says so meanwhile.
  handlers.loadingText = kPageViewLoadingText;
  handlers.loaded = [self](const std::string& url) {
    self->m_lastLoaded = url;
    ++self->m_loadCount;
    // The address without its query: the start page's carries the member's facts.
    const std::string address = url.substr(0, std::min<std::size_t>(url.find('?'), 200));
    DebugLog().StatusDetail(L"Page loaded", platform::text::Utf8ToWide(address));
  };
  view->m_html = platform::ui::RemoteHtmlView::Create(std::move(handlers));
  if (!view->m_html) return nullptr;
  view->OpenNewAdminWizard();
  return view;
}

CPCAppView::CPCAppView(ViewHost host) : m_host(std::move(host)) {}

bool CPCAppView::IsSwallowedKey(unsigned keyValue, bool control) {
  for (const auto& [key, withControl] : kSwallowedKeys) {
    if (key == keyValue && withControl == control) return true;
  }
  return false;
}

bool CPCAppView::OnNavigation(const std::string& url) {
  ++m_decisionCount;
  const NavigationDecision decision = DecideNavigation(platform::text::Utf8ToWide(url), m_host.scope);
  switch (decision.action) {
    case NavigationAction::Proceed:
      return true;
    case NavigationAction::OpenOutside:
      if (!m_host.openOutside || !m_host.openOutside(decision.target)) {
        DebugLog().StatusDetail(L"A link could not be handed to the browser", decision.target);
      }
      return false;
    case NavigationAction::Cancel:
      DebugLog().StatusDetail(L"Navigation refused", platform::text::Utf8ToWide(url.substr(0, 200)));
      return false;
  }
  return false;
}

void CPCAppView::Navigate(const std::wstring& url) {
  if (DecideNavigation(url, m_host.scope).action != NavigationAction::Proceed) return;
  m_html->Load(platform::text::WideToUtf8(url), {{"FromApp", "Yes"}});
}

void CPCAppView::NavigatePost(const std::wstring& url, const FormFields& fields) {
  if (DecideNavigation(url, m_host.scope).action != NavigationAction::Proceed) return;
  m_html->LoadHtml(SelfPostingForm(url, fields));
}

void CPCAppView::LoadSplashScreen() {
  const StartPageFacts facts = m_host.startPageFacts ? m_host.startPageFacts() : StartPageFacts{};
  DebugLog().StatusDetail(L"Inside LoadSplashScreen", StartPageQuery(facts));
  const std::wstring address = StartPageAddress(m_host.modulePath, facts);
  DebugLog().Status(address);
  Navigate(address);
}

void CPCAppView::OpenNewAdminWizard() {
  DebugLog().Status(L"Inside OpenNew Admin Wizard");
  Navigate(PageAddress(m_host.modulePath, kPageAdminWizard));
}

}  // namespace client::shell
