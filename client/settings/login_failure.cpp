#include "client/settings/login_failure.h"

#include <mutex>

#include "client/server/web_api_comms.h"

namespace client::settings {
namespace {

std::mutex g_statusMutex;
std::wstring g_statusText = L"000";

}  // namespace

CLoginException::CLoginException(int kind) : m_kind(kind) { SetLoginStatusText(StatusTextFor(kind)); }

CLoginException CLoginException::CLoginExceptionText(std::wstring message) {
  return CLoginException(0, std::move(message));
}

std::wstring CLoginException::StatusTextFor(int kind) {
  switch (kind) {
    case 0: return L"100";
    case 1: return L"200";
    case 2: return L"300";
    case 4: return L"400";
    case 5: return L"500";
    case 10: return L"700";
    default: return L"800";
  }
}

unsigned CLoginException::MessageStringId() const {
  switch (m_kind) {
    case 0: return 680;
    case 1: return 683;
    case 2: return 684;
    case 4: return 681;
    case 5: return 686;
    case 10: return 688;
    default: return 682;
  }
}

bool CLoginException::MessageTakesProductName() const { return m_kind == 0 || m_kind == 4; }

std::optional<CLoginException> LoginFailureFor(client::server::WebApiStatus status, const std::wstring& reply) {
  using namespace client::server;
  switch (status) {
    case WAPI_Success: return std::nullopt;
    case WAPI_Fail_Blackout: return CLoginException(1);
    case WAPI_Fail_TimeBankEmpty: return CLoginException(2);
    case WAPI_Fail_EmptyReply: return CLoginException(4);
    case WAPI_Fail_Integrity: return CLoginException(5);
    case WAPI_Fail_ExportControl: return CLoginException(10);
    default: break;
  }
  const std::wstring response = CWebAPIComms::GetResponseField(reply);
  if (response.starts_with(L"-501")) return CLoginException(0);
  return CLoginException::CLoginExceptionText(response);
}

std::wstring GetLoginStatusText() {
  std::lock_guard lock(g_statusMutex);
  return g_statusText;
}

void SetLoginStatusText(const std::wstring& text) {
  std::lock_guard lock(g_statusMutex);
  g_statusText = text;
}

}  // namespace client::settings
