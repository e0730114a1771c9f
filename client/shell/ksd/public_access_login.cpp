#include "client/shell/ksd/public_access_login.h"

#include "client/server/product_settings.h"
#include "client/shell/ksd/app_settings.h"
#include "client/shell/ksd/bundle_window.h"
#include "client/shell/ksd/ping_server_thread.h"
#include "client/shell/ksd/system_tray.h"
#include "client/shell/page_view.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/debug_log_file.h"
#include "common/text/compare.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {
namespace {

std::unique_ptr<CPublicAccessLoginDlg> g_open;

common::log::DebugLogFile& DebugLog() { return common::log::DebugLogFile::Instance(); }

// The hotspot's page may lead only to other web pages: never to the
// bundle's pages, files, the browser road or a script address.
bool IsWebAddress(const std::string& url) {
  const std::wstring wide = platform::text::Utf8ToWide(url);
  return common::text::StartsWithNoCase(wide, L"http://") || common::text::StartsWithNoCase(wide, L"https://");
}

}  // namespace

CPublicAccessLoginDlg* CPublicAccessLoginDlg::Open() { return g_open.get(); }

bool IsPublicAccessLoginOpen() { return g_open != nullptr; }

void ShowPublicAccessLogin(PublicAccessHost host) {
  if (g_open) return;
  std::unique_ptr<CPublicAccessLoginDlg> dialog(new CPublicAccessLoginDlg(std::move(host)));
  if (!dialog->Create()) return;
  g_open = std::move(dialog);
}

CPublicAccessLoginDlg::CPublicAccessLoginDlg(PublicAccessHost host) : m_host(std::move(host)) {}

CPublicAccessLoginDlg::~CPublicAccessLoginDlg() {
  // The notice goes first: an answer still under way finds no window.
  m_notice.reset();
  if (m_ping != nullptr) m_ping->Stop();
  m_view.reset();
  m_window.reset();
}

bool CPublicAccessLoginDlg::Create() {
  m_window = MakeBundleWindow(181);
  if (!m_window) return false;
  platform::ui::RemoteHtmlViewHandlers handlers = BundleViewHandlers();
  handlers.outsidePage = true;
  handlers.resolveRes = nullptr;
  handlers.decideNavigation = [this](const std::string& url) { return OnBeforeNavigate(url); };
  handlers.loaded = [this](const std::string& url) {
    m_lastLoaded = url;
    ++m_loadCount;
  };
  m_view = platform::ui::RemoteHtmlView::Create(std::move(handlers));
  if (!m_view) return false;
  DebugLog().Status(L"CPublicAccessLoginDlg On login window");
  SetTrayMenuEnabled(false);

  const std::wstring product = m_host.productName ? m_host.productName() : L"Kinshield";
  m_window->SetText("181", BundleString(869, L"%s - Internet access sign-in", {product}));
  m_window->SetText("1131", BundleString(911, L""));
  m_window->Embed("1034", m_view->Widget());
  m_window->OnClose([this] { Close(); });
  m_window->SetKeepAbove(true);
  m_window->Center();
  m_window->Show();
  const std::wstring address = m_host.pageAddress ? m_host.pageAddress()
                                                  : L"http://" + client::server::GetAppURL() + L"/wifi/default.php";
  m_view->Load(platform::text::WideToUtf8(address));

  m_notice = std::make_shared<std::function<void()>>([this] { OnConnectionEstablished(); });
  m_ping = new CPingServerThread(m_notice, m_host.ping);
  if (m_ping->CreateThread(CREATE_SUSPENDED)) {
    m_ping->ResumeThread();
  } else {
    m_ping->Stop();
    m_ping = nullptr;
  }
  return true;
}

bool CPublicAccessLoginDlg::OnBeforeNavigate(const std::string& url) {
  if (!IsWebAddress(url)) {
    DebugLog().StatusDetail(L"The hotspot page asked for a non-web address", platform::text::Utf8ToWide(url.substr(0, 200)));
    return false;
  }
  if (m_firstNavigation) {
    m_firstNavigation = false;
    return true;
  }
  if (!m_connected) {
    if (m_ping != nullptr) m_ping->StartWork();
    return true;
  }
  ++m_refusedAfterConnection;
  const std::wstring product = m_host.productName ? m_host.productName() : L"Kinshield";
  UIServicesProxy().ShowNote(product, BundleString(912, L"You are connected.", {product}), GetNoticeDisplayTime(), 0);
  return false;
}

void CPublicAccessLoginDlg::OnConnectionEstablished() {
  if (m_connected) return;
  m_connected = true;
  UIServicesProxy().ShowLoginDialog(true);
  const std::wstring product = m_host.productName ? m_host.productName() : L"Kinshield";
  m_window->SetText("1131", BundleString(912, L"You are connected.", {product}));
  m_window->SetImageFile("1132", BundleFile(platform::resources::kTypeIcon, 130));
}

void CPublicAccessLoginDlg::Close() {
  if (g_open.get() != this) return;
  UIServicesProxy().ShowFilterState(m_connected ? kPublicAccessClosedConnected : kPublicAccessClosedOffline);
  m_notice.reset();
  if (m_ping != nullptr) {
    m_ping->Stop();
    m_ping = nullptr;
  }
  m_window->Hide();
  SetTrayMenuEnabled(true);
  // Deleted once the close box's handler has returned.
  std::shared_ptr<CPublicAccessLoginDlg> closing(g_open.release());
  if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Post([closing] {});
}

}  // namespace client::shell
