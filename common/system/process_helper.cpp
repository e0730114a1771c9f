#include "common/system/process_helper.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/system/process_names.h"
#include "platform/process/account.h"
#include "platform/process/process_list.h"
#include "platform/process/sid.h"
#include "platform/session/console_session.h"
#include "platform/text/codec.h"

namespace common::system {
namespace {

using platform::process::AccessToken;
using platform::process::ProcessEntry;

std::optional<std::vector<ProcessEntry>> Snapshot() {
  std::vector<ProcessEntry> entries;
  if (!platform::process::TakeProcessSnapshot(&entries)) return std::nullopt;
  return entries;
}

std::wstring Wide(const std::string& name) { return platform::text::Utf8ToWide(name); }

std::wstring AccountNameOf(const PSID sid) {
  auto value = platform::process::DecodeSid(sid, SECURITY_MAX_SID_SIZE);
  if (!value) return {};
  auto uid = platform::process::UidOfSid(*value);
  if (!uid) return {};
  std::string user;
  std::string domain;
  if (!platform::process::LookupLocalAccount(*uid, &user, &domain)) return {};
  const std::wstring wideUser = Wide(user);
  const std::wstring wideDomain = Wide(domain);
  if (wideUser.size() >= kAccountNameRoom || wideDomain.size() >= kAccountNameRoom) return {};
  return L"\\\\" + wideDomain + L"\\" + wideUser;
}

}  // namespace

DWORD CProcessHelper::FindProcessIdByName(std::wstring_view exeName) {
  auto entries = Snapshot();
  if (!entries) return 0;
  const ProcessNameMatcher matcher(exeName, NameCase::kExact);
  for (const ProcessEntry& entry : *entries) {
    if (matcher.Matches(Wide(entry.exeName))) return entry.pid;
  }
  return 0;
}

DWORD CProcessHelper::FindExplorerProcessId() { return FindProcessIdByName(kExplorerName); }

TokenPtr CProcessHelper::GetConsoleSessionProcessToken(std::wstring_view exeName) {
  auto console = platform::session::ConsoleSession::FindActive();
  if (!console) return nullptr;
  auto entries = Snapshot();
  if (!entries) return nullptr;
  const ProcessNameMatcher matcher(exeName, NameCase::kIgnore);
  for (const ProcessEntry& entry : *entries) {
    if (matcher.Matches(Wide(entry.exeName)) && console->Contains(entry.pid)) {
      return AccessToken::OpenForProcess(entry.pid, TOKEN_ALL_ACCESS);
    }
  }
  return nullptr;
}

TokenPtr CProcessHelper::FindUserProcessToken(std::wstring_view exeName, std::wstring_view userSid) {
  auto entries = Snapshot();
  if (!entries) return nullptr;
  const ProcessNameMatcher matcher(exeName, NameCase::kIgnore);
  for (const ProcessEntry& entry : *entries) {
    if (matcher.Matches(Wide(entry.exeName)) && GetProcessUserSidString(entry.pid) == userSid) {
      return AccessToken::OpenForProcess(entry.pid, TOKEN_ALL_ACCESS);
    }
  }
  return nullptr;
}

TokenPtr CProcessHelper::OpenProcessQueryToken(DWORD processId) {
  return AccessToken::OpenForProcess(processId, TOKEN_QUERY);
}

PSID CProcessHelper::GetTokenUserSid(const ProcessToken* token) {
  if (token == nullptr || !token->Allows(TOKEN_QUERY)) return nullptr;
  const std::vector<std::uint8_t> bytes = platform::process::EncodeSid(platform::process::UserSid(token->uid()));
  if (bytes.empty()) return nullptr;
  void* block = std::malloc(bytes.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

std::wstring CProcessHelper::GetTokenUserSidString(const ProcessToken* token) {
  PSID sid = GetTokenUserSid(token);
  if (sid == nullptr) return {};
  std::wstring text;
  if (auto value = platform::process::DecodeSid(sid, SECURITY_MAX_SID_SIZE)) {
    text = platform::process::SidToString(*value);
  }
  FreeProcessHeapBlock(&sid);
  return text;
}

std::wstring CProcessHelper::GetTokenLogonSidString(const ProcessToken* token) {
  if (token == nullptr || !token->Allows(TOKEN_QUERY)) return {};
  return platform::process::SidToString(platform::process::LogonSid(token->credentials().session.number));
}

std::wstring CProcessHelper::GetProcessUserSidString(DWORD processId) {
  TokenPtr token = OpenProcessQueryToken(processId);
  return GetTokenUserSidString(token.get());
}

std::wstring CProcessHelper::GetExplorerUserSidString() {
  TokenPtr token = GetConsoleSessionProcessToken(kExplorerName);
  return GetTokenUserSidString(token.get());
}

std::wstring CProcessHelper::GetExplorerAccountName() {
  TokenPtr token = GetConsoleSessionProcessToken(kExplorerName);
  return GetTokenAccountName(token.get());
}

bool CProcessHelper::GetProcessAccountName(DWORD processId, std::wstring* accountName) {
  if (accountName == nullptr) return false;
  TokenPtr token = AccessToken::OpenForProcess(processId, TOKEN_READ);
  std::wstring name = GetTokenAccountName(token.get());
  if (name.empty()) return false;
  *accountName = std::move(name);
  return true;
}

std::wstring CProcessHelper::GetTokenAccountName(const ProcessToken* token) {
  PSID sid = GetTokenUserSid(token);
  if (sid == nullptr) return {};
  std::wstring name = AccountNameOf(sid);
  FreeProcessHeapBlock(&sid);
  return name;
}

std::wstring CProcessHelper::GetLocalSystemSidString() { return GetWellKnownSidString(WinLocalSystemSid); }

std::wstring CProcessHelper::GetNetworkServiceSidString() { return GetWellKnownSidString(WinNetworkServiceSid); }

std::wstring CProcessHelper::GetLocalServiceSidString() { return GetWellKnownSidString(WinLocalServiceSid); }

std::wstring CProcessHelper::GetWellKnownSidString(WELL_KNOWN_SID_TYPE type) {
  auto sid = platform::process::WellKnownSid(type);
  if (!sid) return {};
  return platform::process::SidToString(*sid);
}

void CProcessHelper::FreeProcessHeapBlock(void** block) {
  if (block == nullptr) return;
  std::free(*block);
  *block = nullptr;
}

}  // namespace common::system
