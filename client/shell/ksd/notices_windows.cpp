#include "client/shell/ksd/notices_windows.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/web_transport.h"
#include "client/settings/app_version.h"
#include "client/settings/user_session.h"
#include "client/shell/app_message_box.h"
#include "client/shell/ksd/app_settings.h"
#include "client/shell/ksd/bundle_window.h"
#include "client/shell/ksd/pc_app.h"
#include "client/shell/ksd/system_tray.h"
#include "client/shell/ksd/ui_thread_call.h"
#include "client/shell/page_view.h"
#include "client/shell/ui_services_proxy.h"
#include "common/log/debug_log_file.h"
#include "common/text/compare.h"
#include "platform/text/codec.h"
#include "platform/ui/gtk/remote_html_view.h"
#include "platform/ui/gtk/shared_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"
#include "platform/ui/gtk/ui_timeout.h"

namespace client::shell {
namespace {

constexpr unsigned kFlashMs = 500;
// The no-filter-access choices' captions, in points.
constexpr int kChoiceCaptionPoints = 15;
constexpr std::uint32_t kRemindAfterSeconds = 86400;
constexpr const wchar_t* kVersionKey = L"Software\\Brackwater\\Version";
// A retry this soon after the click waits before it tells the member, so
// that a hurried second click does not look like a new answer.
constexpr auto kQuickRetry = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(3000);

std::wstring Call(const std::function<std::wstring()>& f, const wchar_t* fallback) {
  return f ? f() : std::wstring(fallback);
}

void PostNote(const NoticesHost& host, const std::wstring& text) {
  UIServicesProxy().ShowNote(Call(host.productName, L"Kinshield"), text, GetNoticeDisplayTime(), 0);
}

void ShowOfflineBox() {
  AppMessageBox(BundleString(925, L"This computer is offline. Check its network connection."), platform::ui::MB_OK);
}

// Windows that delete themselves are destroyed after the handler that
// closed them has returned.
template <typename T>
void DestroyLater(std::unique_ptr<T> owned) {
  auto* dispatcher = platform::ui::UiDispatcher::Current();
  if (dispatcher == nullptr) return;
  std::shared_ptr<T> keep(std::move(owned));
  dispatcher->Post([keep] {});
}

// ---- The flashing message window --------------------------------------

struct MessageNotice {
  std::unique_ptr<platform::ui::BuilderWindow> window;
  unsigned timer = 0;
  bool lit = false;
  std::wstring text;
};
std::unique_ptr<MessageNotice> g_messageNotice;

// ---- The new-version notice ---------------------------------------------

std::unique_ptr<platform::ui::BuilderWindow> g_upgrade;

// ---- The end-of-life notice ---------------------------------------------

struct EndOfLifeNotice {
  std::unique_ptr<platform::ui::BuilderWindow> window;
  std::unique_ptr<platform::ui::RemoteHtmlView> view;
  bool pageShown = false;
};
std::unique_ptr<EndOfLifeNotice> g_endOfLife;

bool IsWebAddress(const std::wstring& url) {
  return common::text::StartsWithNoCase(url, L"http://") || common::text::StartsWithNoCase(url, L"https://");
}

}  // namespace

void CloseMessageNotice() {
  if (!g_messageNotice) return;
  platform::ui::StopUiTimeout(g_messageNotice->timer);
  g_messageNotice->window->Hide();
  DestroyLater(std::move(g_messageNotice));
}

void ShowMessageNotice(const std::wstring& text, const NoticesHost& host) {
  if (!g_messageNotice) {
    auto notice = std::make_unique<MessageNotice>();
    notice->window = MakeBundleWindow(919);
    if (notice->window == nullptr) return;
    notice->text = text;
    platform::ui::BuilderWindow* window = notice->window.get();
    window->SetText("919", Call(host.productName, L"Kinshield"));
    window->SetText("1137", text);
    window->SetKeepAbove(true);
    window->Center();
    window->OnClicked("1", [] { CloseMessageNotice(); });
    window->OnClose([] { CloseMessageNotice(); });
    MessageNotice* self = notice.get();
    notice->timer = platform::ui::StartUiTimeout(kFlashMs, [self] {
      self->lit = !self->lit;
      self->window->SetAttention(self->lit);
      return true;
    });
    g_messageNotice = std::move(notice);
  }
  g_messageNotice->window->Show();
  g_messageNotice->window->Focus("1");
}

bool IsMessageNoticeOpen() { return g_messageNotice != nullptr; }

std::wstring MessageNoticeText() { return g_messageNotice ? g_messageNotice->text : std::wstring(); }

int CNoFilterAccessDlg::Run() {
  if (m_host.publicAccessOpen && m_host.publicAccessOpen()) return kNoFilterAccessReached;
  const bool offline = m_host.offline ? m_host.offline() : client::server::IsOffline();
  if (offline) ShowOfflineBox();
  if (m_host.setClientState) m_host.setClientState(ClientState_NoFilterAccess);

  const NoticesHost host = m_host;
  int result = kNoFilterAccessClosed;
  RunOnUiThread([&] {
    std::unique_ptr<platform::ui::BuilderWindow> window = MakeBundleWindow(241);
    if (window == nullptr) return;
    common::log::DebugLogFile::Instance().Status(L"CNoFilterAccessDlg::OnCreate On login window");
    SetTrayMenuEnabled(false);
    const std::wstring product = Call(host.productName, L"Kinshield");
    const std::wstring shortProduct = Call(host.shortProductName, L"Kinshield");
    window->SetText("241", BundleString(870, L"%s cannot reach its filtering service", {product}));
    // The first only tells what happened: it has no border and no action.
    const struct {
      const char* id;
      std::wstring caption;
      std::wstring help;
      bool bordered;
    } buttons[] = {
        {"1138", BundleString(901, L"What happened?"), BundleString(902, L"", {product}), false},
        {"1100", BundleString(903, L"Try again"), BundleString(904, L""), true},
        {"1099", BundleString(905, L"Sign in to a public hotspot"), BundleString(906, L""), true},
        {"1101", BundleString(907, L"Switch %s off", {product}), BundleString(908, L"", {shortProduct}), true},
    };
    for (const auto& b : buttons) {
      platform::ui::SetLargeTextButton(*window, b.id, b.caption, kChoiceCaptionPoints, b.help, b.bordered);
    }
    window->SetKeepAbove(true);
    window->Center();

    // The retry's worker reaches the window only while it exists.
    auto shown = std::make_shared<platform::ui::BuilderWindow*>(window.get());
    std::thread retry;
    platform::ui::BuilderWindow* self = window.get();
    window->OnClicked("1100", [&retry, shown, self, host] {
      // The window is hidden while a retry runs: the last one has shown it
      // again and is ending.
      if (retry.joinable()) retry.join();
      self->Hide();
      const auto clicked = std::chrono::steady_clock::now();
      retry = std::thread([shown, host, clicked] {
        auto* dispatcher = platform::ui::UiDispatcher::Current();
        const std::wstring product = Call(host.productName, L"Kinshield");
        if (host.ping ? host.ping() : client::server::PingServer()) {
          PostNote(host, BundleString(913, L"%s reached its filtering service again.", {product}));
          if (dispatcher) dispatcher->Post([shown] {
            if (*shown) (*shown)->EndModal(kNoFilterAccessReached);
          });
          return;
        }
        if (host.offline ? host.offline() : client::server::IsOffline()) ShowOfflineBox();
        const auto waited = std::chrono::steady_clock::now() - clicked;
        if (waited <= kQuickRetry) std::this_thread::sleep_for(kRetryPause);
        PostNote(host, BundleString(914, L"%s still cannot reach its filtering service.", {product}));
        if (dispatcher) dispatcher->Post([shown] {
          if (*shown) (*shown)->Show();
        });
      });
    });
    // The retry's thread is done with once its answer has run.
    auto joinRetry = [&retry] {
      if (retry.joinable()) retry.join();
    };
    window->OnClicked("1099", [self] { self->EndModal(kNoFilterAccessHotspot); });
    window->OnClicked("1101", [self] { self->EndModal(kNoFilterAccessSwitchOff); });
    result = window->RunModal(kNoFilterAccessClosed);
    joinRetry();
    *shown = nullptr;
    SetTrayMenuEnabled(true);
  });
  return result;
}

std::wstring UpgradePageAddress(NrvBKWCore::IRegistryHandler* handler) {
  if (const auto session = client::settings::Session_Get()) {
    if (!session->GetUpgradeUrl().empty()) return session->GetUpgradeUrl();
  }
  wchar_t address[1024];
  std::swprintf(address, 1024, L"http://%ls/toolbar.php?i=%ls&v=%.1f&p=home&lang=%ls",
                client::server::GetAppURL().c_str(), client::server::GetProductID().c_str(),
                static_cast<double>(client::settings::GetInstalledAppVersion()),
                client::server::GetLocale(handler).c_str());
  return address;
}

void CloseUpgradeDialog() {
  if (!g_upgrade) return;
  g_upgrade->Hide();
  DestroyLater(std::move(g_upgrade));
}

bool IsUpgradeDialogOpen() { return g_upgrade != nullptr; }

void ShowUpgradeDialog(const NoticesHost& host) {
  if (g_upgrade) {
    g_upgrade->Show();
    return;
  }
  g_upgrade = MakeBundleWindow(180);
  if (!g_upgrade) return;
  auto handler = [host] { return host.registryHandler ? host.registryHandler() : nullptr; };
  auto openPage = [host, handler] {
    if (host.openOutside) host.openOutside(UpgradePageAddress(handler()));
  };
  auto remindLater = [host, handler] {
    const std::uint32_t now = host.clientClock ? host.clientClock() : 0;
    client::server::WriteRegDword(HKEY_LOCAL_MACHINE, kVersionKey, L"NextRemindTime", now + kRemindAfterSeconds,
                                  handler());
    CloseUpgradeDialog();
  };
  g_upgrade->Center();
  platform::ui::SetStaticTextColour(*g_upgrade, "1121text", platform::ui::MakeRgb(0, 0, 255));
  platform::ui::SetStaticTransparent(*g_upgrade, "1121text", true);
  g_upgrade->OnClicked("1121", openPage);
  g_upgrade->OnClicked("1117", [openPage] {
    openPage();
    CloseUpgradeDialog();
  });
  g_upgrade->OnClicked("1120", remindLater);
  g_upgrade->OnClose(remindLater);
  g_upgrade->OnClicked("1119", [handler] {
    const auto session = client::settings::Session_Get();
    client::server::WriteRegString(HKEY_LOCAL_MACHINE, kVersionKey, L"NeverUpgradeVer",
                                   session ? session->GetLatestAppVersion() : std::wstring(), handler());
    CloseUpgradeDialog();
  });
  g_upgrade->Show();
}

void CloseEndOfLifeNotice() {
  if (!g_endOfLife) return;
  g_endOfLife->window->Hide();
  DestroyLater(std::move(g_endOfLife));
}

bool IsEndOfLifeNoticeOpen() { return g_endOfLife != nullptr; }

platform::ui::RemoteHtmlView* EndOfLifeNoticeView() { return g_endOfLife ? g_endOfLife->view.get() : nullptr; }

bool IsEndOfLifePageShown() { return g_endOfLife && g_endOfLife->pageShown; }

void ShowEndOfLifeNotice(const std::wstring& url, const NoticesHost& host) {
  if (g_endOfLife) {
    g_endOfLife->window->Show();
    return;
  }
  // The address comes from the web service's reply: only a web page is
  // shown, never a file or a script.
  if (!IsWebAddress(url)) {
    common::log::DebugLogFile::Instance().StatusDetail(L"The end-of-life page is not a web address", url.substr(0, 200));
    return;
  }
  auto notice = std::make_unique<EndOfLifeNotice>();
  notice->window = MakeBundleWindow(955);
  if (!notice->window) return;
  platform::ui::RemoteHtmlViewHandlers handlers = BundleViewHandlers();
  // A page from outside: a view of its own, without the bundle's pages.
  handlers.outsidePage = true;
  handlers.resolveRes = nullptr;
  EndOfLifeNotice* self = notice.get();
  // Its page loads (redirects and all); once it is in, where it leads
  // opens in her browser.
  handlers.loaded = [self](const std::string&) { self->pageShown = true; };
  handlers.decideNavigation = [self, host](const std::string& address) {
    const std::wstring wide = platform::text::Utf8ToWide(address);
    if (!IsWebAddress(wide)) return false;
    if (!self->pageShown) return true;
    if (host.openOutside) host.openOutside(wide);
    return false;
  };
  notice->view = platform::ui::RemoteHtmlView::Create(std::move(handlers));
  if (!notice->view) return;
  notice->window->SetText("955", Call(host.productName, L"Kinshield"));
  notice->window->Embed("1034", notice->view->Widget());
  notice->window->OnClicked("1", [] { CloseEndOfLifeNotice(); });
  notice->window->OnClose([] { CloseEndOfLifeNotice(); });
  notice->window->Center();
  notice->window->Show();
  notice->view->Load(platform::text::WideToUtf8(url));
  g_endOfLife = std::move(notice);
}

void RunRoamingDisabledNotice(const NoticesHost& host) {
  std::unique_ptr<platform::ui::BuilderWindow> window = MakeBundleWindow(178);
  if (!window) return;
  platform::ui::BuilderWindow* self = window.get();
  window->SetText("178", Call(host.productName, L"Kinshield"));
  window->OnClicked("1", [self] { self->EndModal(1); });
  window->RunModal(2);
}

void RunBrokenSocketFilterNotice(const NoticesHost& host) {
  std::unique_ptr<platform::ui::BuilderWindow> window = MakeBundleWindow(163);
  if (!window) return;
  platform::ui::BuilderWindow* self = window.get();
  window->SetText("163", Call(host.productName, L"Kinshield"));
  window->OnClicked("1", [self, host] {
    if (host.repairSocketFilter) host.repairSocketFilter();
    self->Hide();
    self->EndModal(1);
  });
  window->OnClicked("2", [self] { self->EndModal(2); });
  window->SetCancelControl("2");
  window->RunModal(2);
}

}  // namespace client::shell
