#include "core/service/session/session_accounts.h"

#include "platform/process/account.h"
#include "platform/process/sid.h"
#include "platform/session/service_accounts.h"
#include "platform/text/codec.h"

namespace core::service {
namespace {

constexpr std::wstring_view kRootSid = L"S-1-5-18";
constexpr std::wstring_view kUserSidPrefix = L"S-1-22-1-";

}  // namespace

std::wstring UserSidOfUid(std::uint32_t uid) {
  return platform::process::SidToString(platform::process::UserSid(uid));
}

std::optional<std::uint32_t> UidOfUserSid(std::wstring_view sid) {
  if (sid == kRootSid) return 0u;
  if (sid.substr(0, kUserSidPrefix.size()) != kUserSidPrefix) return std::nullopt;
  const std::wstring_view digits = sid.substr(kUserSidPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  const auto uid = static_cast<std::uint32_t>(value);
  // Leading zeros and root's second name are refused here.
  if (UserSidOfUid(uid) != sid) return std::nullopt;
  return uid;
}

bool IsFilteredUserSid(std::wstring_view sid) {
  const auto uid = UidOfUserSid(sid);
  return uid && !platform::session::IsServiceAccountUid(*uid);
}

bool LookupAccountNameFromSid(std::wstring_view sid, std::wstring& account) {
  const auto uid = UidOfUserSid(sid);
  if (!uid) return false;
  std::string user;
  std::string domain;
  if (!platform::process::LookupLocalAccount(*uid, &user, &domain)) return false;
  account = platform::text::Utf8ToWide(domain) + L"\\" + platform::text::Utf8ToWide(user);
  return true;
}

}  // namespace core::service
