#include "client/shell/ui_services_proxy.h"

#include <memory>
#include <mutex>

#include "client/shell/app_message_box.h"
#include "client/shell/ui_request.h"
#include "client/shell/ui_request_manager.h"
#include "common/log/debug_log_file.h"
#include "platform/resources/resource_module.h"

namespace {

constexpr int kNoteDisplayMs = 8000;
constexpr int kIconInformation = 1;
constexpr int kIconWarning = 2;

bool Post(std::unique_ptr<CUIRequest> request) {
  if (!GetUIRequestManager().Post(request.get())) return false;  // still ours: freed here
  request.release();
  return true;
}

bool PostType(UIRequestType type) { return Post(std::make_unique<CUIRequest>(type)); }

std::mutex g_factsLock;
UISessionFacts g_facts;

UISessionFacts Facts() {
  std::lock_guard lock(g_factsLock);
  return g_facts;
}

}  // namespace

void SetUISessionFacts(UISessionFacts facts) {
  std::lock_guard lock(g_factsLock);
  g_facts = std::move(facts);
}

std::wstring BundleString(int id, const wchar_t* fallback, std::initializer_list<platform::resources::ResourceArg> args) {
  const auto module = platform::resources::CurrentModule();
  const std::wstring pattern = module != nullptr ? module->LoadString(id) : std::wstring(fallback);
  return platform::resources::FormatResourceString(pattern, args);
}

bool UIServicesProxy::RunTimedCallback(CTimedCallbackRepeating* callback) {
  if (callback == nullptr) return false;
  return Post(std::make_unique<CUIRequestCallback>(0, callback));
}

void UIServicesProxy::ShowNote(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon) {
  Post(std::make_unique<CUIRequestNote>(0, title, text, icon, displayTimeMs));
}

void UIServicesProxy::ShowTimeRemaining(std::uint32_t seconds, int displayTimeMs) {
  ShowNote(AppMessageBoxCaption(), BundleString(702, L"You have %s left.", {FormatHoursMinutes(seconds)}),
           displayTimeMs, kIconWarning);
}

void UIServicesProxy::ShowTimeRemainingNote() {
  const UISessionFacts facts = Facts();
  if (facts.hasTimeLimit && facts.hasTimeLimit()) {
    ShowTimeRemaining(facts.remainingSeconds ? facts.remainingSeconds() : 0, kNoteDisplayMs);
    return;
  }
  ShowNote(AppMessageBoxCaption(), BundleString(703, L"There is no time limit on your account today."),
           kNoteDisplayMs, kIconInformation);
}

bool UIServicesProxy::ShowFilterState(int state) { return Post(std::make_unique<CUIRequestInt>(0, state)); }

void UIServicesProxy::ShowLoginDialog(bool automatic) { Post(std::make_unique<CUIRequestFlagged>(0, automatic)); }

void UIServicesProxy::SetAutoLoginDone(bool done) { Post(std::make_unique<CUIRequestFlagged>(1, done)); }

void UIServicesProxy::ShowAdmin(bool autoLogin) {
  auto& log = common::log::DebugLogFile::Instance();
  log.Status(L"Inside ShowAdmin");
  log.Status(autoLogin ? L"Inside ShowAdmin, AutoLogin" : L"Inside ShowAdmin, else case");
  PostType(autoLogin ? UIRequestType_ShowAdminAutoLogin : UIRequestType_ShowAdmin);
}

bool UIServicesProxy::ShowMainWindow() { return PostType(UIRequestType_ShowMainWindow); }
void UIServicesProxy::ShowLogViewer() { PostType(UIRequestType_ShowLogViewer); }
void UIServicesProxy::ShowTipOfTheDay() { PostType(UIRequestType_ShowTipOfTheDay); }
bool UIServicesProxy::ShowNoFilterAccess() { return PostType(UIRequestType_ShowNoFilterAccess); }
void UIServicesProxy::ShowPublicAccessLogin() { PostType(UIRequestType_ShowPublicAccessLogin); }
void UIServicesProxy::PickProgramToBlock() { PostType(UIRequestType_PickProgramToBlock); }
void UIServicesProxy::ShowBrokenLSP() { PostType(UIRequestType_ShowBrokenLSP); }

void UIServicesProxy::ShowTimeExtend() {
  const UISessionFacts facts = Facts();
  if (facts.hasTimeBank && facts.hasTimeBank()) {
    PostType(UIRequestType_ShowTimeExtend);
    return;
  }
  AppMessageBox(BundleString(704, L"Your account has no time bank, so your time cannot be extended."),
                platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION);
}

bool UIServicesProxy::BlockSite() { return PostType(UIRequestType_ShowBlockSite); }
void UIServicesProxy::BlockKeyword() { PostType(UIRequestType_ShowBlockKeyword); }
void UIServicesProxy::ShowRoamingDisabled() { PostType(UIRequestType_ShowRoamingDisabled); }
void UIServicesProxy::ShowUpgrade() { PostType(UIRequestType_ShowUpgrade); }
void UIServicesProxy::ShowITunesNotice() { PostType(UIRequestType_ShowITunesNotice); }
bool UIServicesProxy::ShowAutoUpdateProgress() { return PostType(UIRequestType_ShowAutoUpdateProgress); }
void UIServicesProxy::HideAllWindows() { PostType(UIRequestType_HideAllWindows); }

void UIServicesProxy::ShowEOLNotification(const std::wstring& url) {
  Post(std::make_unique<CUIRequestURLEOL>(0, url));
}

std::wstring FormatHoursMinutes(std::uint32_t seconds) {
  const std::uint32_t hours = seconds / 3600;
  const std::uint32_t minutes = seconds % 3600 / 60;
  std::wstring text;
  if (hours != 0) text = hours > 1 ? BundleString(744, L"%u hours", {hours}) : BundleString(743, L"%u hour", {hours});
  if (hours != 0 && minutes != 0) text += BundleString(747, L" and ");
  if (minutes != 0)
    text += minutes > 1 ? BundleString(746, L"%u minutes", {minutes}) : BundleString(745, L"%u minute", {minutes});
  return text.empty() ? BundleString(748, L"less than a minute") : text;
}
