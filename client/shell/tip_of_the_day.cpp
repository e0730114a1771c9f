#include "client/shell/tip_of_the_day.h"

#include "client/server/registry_access.h"
#include "client/shell/dialog_template.h"
#include "client/shell/page_view.h"
#include "client/shell/ui_services_proxy.h"
#include "platform/resources/res_address.h"
#include "platform/resources/resource_module.h"
#include "platform/ui/gtk/builder_controls.h"
#include "platform/ui/gtk/ui_dispatcher.h"

namespace client::shell {

namespace {

constexpr const wchar_t* kTipKey = L"Software\\Brackwater";
constexpr const wchar_t* kTipEnabled = L"TipEnabled";
constexpr const wchar_t* kTipIndex = L"TipIndex";
constexpr const char* kIdView = "1034";
constexpr const char* kIdTipsOff = "1056";
constexpr unsigned kTipCount = 7;
constexpr unsigned kSkippedTip = 5;
constexpr int kTipResourceBase = 200;

struct TipWindow {
  TipHost host;
  std::unique_ptr<platform::ui::BuilderWindow> window;
  std::unique_ptr<platform::ui::RemoteHtmlView> view;
  std::string address;
  bool loaded = false;
};

std::unique_ptr<TipWindow>& Current() {
  static auto* current = new std::unique_ptr<TipWindow>;
  return *current;
}

}  // namespace

TipHost InstalledTipHost() {
  TipHost host;
  host.readDword = [](const wchar_t* name, unsigned defaultValue) {
    return static_cast<unsigned>(client::server::ReadRegDword(HKEY_CURRENT_USER, kTipKey, name, defaultValue));
  };
  host.writeDword = [](const wchar_t* name, unsigned value) {
    client::server::WriteRegDword(HKEY_CURRENT_USER, kTipKey, name, value, nullptr);
  };
  return host;
}

std::optional<TipChoice> ChooseTip(unsigned enabled, unsigned index) {
  if (enabled == 0) return std::nullopt;
  if (index < 1 || index > kTipCount) index = 1;
  if (index == kSkippedTip) index = kSkippedTip + 1;
  TipChoice choice;
  choice.resource = kTipResourceBase + static_cast<int>(index);
  choice.nextIndex = index + 1 > kTipCount ? 1 : index + 1;
  return choice;
}

void ShowTipOfTheDay(TipHost host) {
  if (Current() != nullptr) return;
  const auto choice = ChooseTip(host.readDword ? host.readDword(kTipEnabled, 1) : 1,
                                host.readDword ? host.readDword(kTipIndex, 1) : 1);
  if (!choice) return;
  const auto module = platform::resources::CurrentModule();
  if (module == nullptr) return;
  if (host.writeDword) host.writeDword(kTipIndex, choice->nextIndex);
  auto tip = std::make_unique<TipWindow>();
  tip->host = std::move(host);
  tip->window = LoadDialogTemplate(kTemplateTipOfTheDay, BundleString(868, L"%s: Tip of the Day", {DialogProductName()}));
  if (tip->window == nullptr) return;
  platform::ui::RemoteHtmlViewHandlers handlers = BundleViewHandlers();
  // A tip shows its own page and follows no link.
  const std::string address =
      platform::resources::MakeResAddress(module->Name(), platform::resources::kTypeHtml, choice->resource);
  handlers.decideNavigation = [address](const std::string& url) { return url == address; };
  handlers.loaded = [raw = tip.get()](const std::string&) { raw->loaded = true; };
  // Escape is the tip's Cancel also while its page holds the focus.
  handlers.swallowedKeys = {{platform::ui::kKeyEscape, false}};
  handlers.swallowedKeyPressed = [](unsigned key, bool) {
    if (key != platform::ui::kKeyEscape) return;
    // Not destroyed inside its own view's call: the loop does it next.
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Post([] { CloseTipOfTheDay(); });
  };
  tip->view = platform::ui::RemoteHtmlView::Create(std::move(handlers));
  if (tip->view == nullptr || !platform::ui::PutChild(*tip->window, kIdView, tip->view->Widget())) return;
  tip->address = address;
  tip->window->OnClicked(kIdCancel, [] { CloseTipOfTheDay(); });
  tip->window->OnClose([] {
    // Not destroyed inside its own close: the loop does it next.
    if (auto* dispatcher = platform::ui::UiDispatcher::Current()) dispatcher->Post([] { CloseTipOfTheDay(); });
  });
  tip->view->Load(address);
  tip->window->Show();
  Current() = std::move(tip);
}

void CloseTipOfTheDay() {
  std::unique_ptr<TipWindow> tip = std::move(Current());
  if (tip == nullptr) return;
  if (tip->window->IsChecked(kIdTipsOff) && tip->host.writeDword) tip->host.writeDword(kTipEnabled, 0);
  // The click that closes it may still be on the stack: the window goes
  // once the loop is back.
  if (auto* dispatcher = platform::ui::UiDispatcher::Current()) {
    TipWindow* raw = tip.release();
    raw->window->Hide();
    if (!dispatcher->Post([raw] { delete raw; })) delete raw;
  }
}

bool TipOfTheDayLoaded() { return Current() != nullptr && Current()->loaded; }

platform::ui::BuilderWindow* TipOfTheDayWindow() { return Current() != nullptr ? Current()->window.get() : nullptr; }

bool IsTipOfTheDayOpen() { return Current() != nullptr; }

bool TipOfTheDayShowsFailure() { return Current() != nullptr && Current()->view->ShowsFailure(); }

bool SetTipsOffChecked(bool checked) {
  return Current() != nullptr && Current()->window->SetChecked(kIdTipsOff, checked);
}

std::string TipOfTheDayAddress() { return Current() != nullptr ? Current()->address : std::string(); }

}  // namespace client::shell
