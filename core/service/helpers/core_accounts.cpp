#include "core/service/helpers/core_accounts.h"

#include "common/system/process_helper.h"

namespace core::service {

using common::system::CProcessHelper;

std::wstring GetProcessUserSidString(std::uint64_t processId) {
  // Process ids above 32 bits name no process here.
  if (processId > 0xFFFFFFFFu) return {};
  return CProcessHelper::GetProcessUserSidString(static_cast<DWORD>(processId));
}

std::wstring GetTokenUserSidString(const ProcessToken* token) {
  if (token == nullptr) return {};
  return CProcessHelper::GetTokenUserSidString(token);
}

TokenPtr FindProcessTokenForUser(std::wstring_view exeName, std::wstring_view sid) {
  return CProcessHelper::FindUserProcessToken(exeName, sid);
}

std::wstring GetWellKnownSidString(WellKnownAccount account) {
  switch (account) {
    case WellKnownAccount::LocalSystem:
      return CProcessHelper::GetLocalSystemSidString();
    case WellKnownAccount::NetworkService:
      return CProcessHelper::GetNetworkServiceSidString();
    case WellKnownAccount::LocalService:
      return CProcessHelper::GetLocalServiceSidString();
  }
  return {};
}

}  // namespace core::service
