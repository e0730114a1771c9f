#include "client/shell/ui_services_proxy.h"

#include <memory>

#include "client/shell/ui_request.h"
#include "client/shell/ui_request_manager.h"

namespace {

constexpr const wchar_t* kProductName = L"Kinshield";

void Post(std::unique_ptr<CUIRequest> request) {
  if (GetUIRequestManager().Post(request.get())) request.release();
}

std::wstring Counted(std::uint32_t count, const wchar_t* one, const wchar_t* many) {
  return std::to_wstring(count) + L" " + (count == 1 ? one : many);
}

}  // namespace

bool UIServicesProxy::RunTimedCallback(CTimedCallbackRepeating* callback) {
  if (callback == nullptr) return false;
  auto request = std::make_unique<CUIRequestCallback>(0, callback);
  if (!GetUIRequestManager().Post(request.get())) return false;  // still ours: freed here
  request.release();
  return true;
}

void UIServicesProxy::ShowNote(const std::wstring& title, const std::wstring& text, int displayTimeMs, int icon) {
  Post(std::make_unique<CUIRequestNote>(0, title, text, icon, displayTimeMs));
}

void UIServicesProxy::ShowTimeRemaining(std::uint32_t seconds, int displayTimeMs) {
  ShowNote(kProductName, L"You have " + FormatHoursMinutes(seconds) + L" left.", displayTimeMs, 2);
}

void UIServicesProxy::ShowFilterState(int state) { Post(std::make_unique<CUIRequestInt>(0, state)); }

void UIServicesProxy::ShowLoginDialog(bool automatic) { Post(std::make_unique<CUIRequestFlagged>(0, automatic)); }

void UIServicesProxy::SetAutoLoginDone(bool done) { Post(std::make_unique<CUIRequestFlagged>(1, done)); }

void UIServicesProxy::ShowUpgrade() { Post(std::make_unique<CUIRequest>(UIRequestType_ShowUpgrade)); }

void UIServicesProxy::ShowEOLNotification(const std::wstring& url) {
  Post(std::make_unique<CUIRequestURLEOL>(0, url));
}

std::wstring FormatHoursMinutes(std::uint32_t seconds) {
  const std::uint32_t hours = seconds / 3600;
  const std::uint32_t minutes = seconds % 3600 / 60;
  std::wstring text;
  if (hours != 0) text = Counted(hours, L"hour", L"hours");
  if (hours != 0 && minutes != 0) text += L" and ";
  if (minutes != 0) text += Counted(minutes, L"minute", L"minutes");
  return text.empty() ? L"less than a minute" : text;
}
