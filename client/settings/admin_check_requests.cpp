#include "client/settings/admin_check_requests.h"

#include <mutex>

#include "common/pipe/named_pipe_client.h"
#include "common/xml/xml_escape.h"

namespace client::settings {
namespace {

constexpr const wchar_t* kRequestPipeName = L"BKWCore_Filter";

std::mutex g_senderLock;
AdminRequestSender g_sender;  // under g_senderLock; empty: the core's pipe

std::optional<std::wstring> AskCore(std::wstring_view request) {
  CNamedPipeClient pipe(kRequestPipeName);
  std::wstring answer;
  const PipeClientStatus status = pipe.Query(request, answer);
  pipe.Stop();
  if (status != PipeClientStatus_Success) return std::nullopt;
  return answer;
}

std::optional<std::wstring> Ask(std::wstring_view request) {
  AdminRequestSender sender;
  {
    std::lock_guard guard(g_senderLock);
    sender = g_sender;
  }
  return sender ? sender(request) : AskCore(request);
}

std::wstring AdminRequest(std::wstring_view command, std::wstring_view user, std::wstring_view secret) {
  return L"<admin command=\"" + std::wstring(command) + L"\" user=\"" + common::xml::XmlEscape(user, true) +
         L"\" secret=\"" + common::xml::XmlEscape(secret, true) + L"\"/>";
}

}  // namespace

std::wstring SetAdministratorRequest(std::wstring_view user, std::wstring_view passwordDigest) {
  return AdminRequest(L"SetAdministrator", user, passwordDigest);
}

std::wstring VerifyAdministratorRequest(std::wstring_view user, std::wstring_view password) {
  return AdminRequest(L"VerifyAdministrator", user, password);
}

std::wstring VerifyAccessCodeRequest(std::wstring_view code) {
  return L"<admin command=\"VerifyAccessCode\" secret=\"" + common::xml::XmlEscape(code, true) + L"\"/>";
}

bool StoreAdministrator(std::wstring_view user, std::wstring_view passwordDigest) {
  return Ask(SetAdministratorRequest(user, passwordDigest)) == std::optional<std::wstring>(L"OK");
}

bool VerifyAdministrator(std::wstring_view user, std::wstring_view password) {
  if (user.empty() || password.empty()) return false;
  return Ask(VerifyAdministratorRequest(user, password)) == std::optional<std::wstring>(L"OK");
}

bool VerifyAccessCode(std::wstring_view code) {
  if (code.empty()) return false;
  return Ask(VerifyAccessCodeRequest(code)) == std::optional<std::wstring>(L"OK");
}

void SetAdminRequestSender(AdminRequestSender sender) {
  std::lock_guard guard(g_senderLock);
  g_sender = std::move(sender);
}

}  // namespace client::settings
