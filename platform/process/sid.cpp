#include "platform/process/sid.h"

#include <cstdio>
#include <cstring>

namespace platform::process {
namespace {

constexpr std::uint64_t kNtAuthority = 5;
constexpr std::uint64_t kUnixUserAuthority = 22;
constexpr std::uint32_t kUnixUserRid = 1;
constexpr std::uint32_t kLocalSystemRid = 18;
constexpr std::uint32_t kLogonIdsRid = 5;
constexpr std::uint32_t kBuiltinDomainRid = 32;
constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;

}  // namespace

std::wstring SidToString(const SidValue& sid) {
  std::wstring text = L"S-1-";
  if (sid.authority < (std::uint64_t{1} << 32)) {
    text += std::to_wstring(sid.authority);
  } else {
    wchar_t hex[20];
    std::swprintf(hex, 20, L"0x%012llX", static_cast<unsigned long long>(sid.authority));
    text += hex;
  }
  for (std::uint32_t sub : sid.subAuthorities) {
    text += L'-';
    text += std::to_wstring(sub);
  }
  return text;
}

std::vector<std::uint8_t> EncodeSid(const SidValue& sid) {
  if (sid.subAuthorities.size() > kMaxSubAuthorities || sid.authority > kMaxAuthority) return {};
  std::vector<std::uint8_t> bytes(8 + 4 * sid.subAuthorities.size());
  bytes[0] = 1;
  bytes[1] = static_cast<std::uint8_t>(sid.subAuthorities.size());
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<std::uint8_t>(sid.authority >> (8 * (5 - i)));
  for (std::size_t i = 0; i < sid.subAuthorities.size(); ++i) {
    std::memcpy(&bytes[8 + 4 * i], &sid.subAuthorities[i], 4);
  }
  return bytes;
}

std::size_t BinarySidLength(const void* data) {
  if (data == nullptr) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes[0] != 1 || bytes[1] > kMaxSubAuthorities) return 0;
  return 8 + 4 * std::size_t{bytes[1]};
}

std::optional<SidValue> DecodeSid(const void* data, std::size_t bytes) {
  if (data == nullptr || bytes < 8) return std::nullopt;
  const std::size_t length = BinarySidLength(data);
  if (length == 0 || length > bytes) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(data);
  SidValue sid;
  for (int i = 0; i < 6; ++i) sid.authority = (sid.authority << 8) | p[2 + i];
  sid.subAuthorities.resize(p[1]);
  for (std::size_t i = 0; i < sid.subAuthorities.size(); ++i) {
    std::memcpy(&sid.subAuthorities[i], p + 8 + 4 * i, 4);
  }
  return sid;
}

SidValue UserSid(std::uint32_t uid) {
  if (uid == 0) return SidValue{kNtAuthority, {kLocalSystemRid}};
  return SidValue{kUnixUserAuthority, {kUnixUserRid, uid}};
}

std::optional<std::uint32_t> UidOfSid(const SidValue& sid) {
  if (sid == SidValue{kNtAuthority, {kLocalSystemRid}}) return 0u;
  if (sid.authority == kUnixUserAuthority && sid.subAuthorities.size() == 2 &&
      sid.subAuthorities[0] == kUnixUserRid && sid.subAuthorities[1] != 0) {
    return sid.subAuthorities[1];
  }
  return std::nullopt;
}

SidValue LogonSid(std::uint32_t session) { return SidValue{kNtAuthority, {kLogonIdsRid, 0, session}}; }

std::optional<SidValue> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  switch (type) {
    case WinNullSid: return SidValue{0, {0}};
    case WinWorldSid: return SidValue{1, {0}};
    case WinLocalSid: return SidValue{2, {0}};
    case WinCreatorOwnerSid: return SidValue{3, {0}};
    case WinCreatorGroupSid: return SidValue{3, {1}};
    case WinCreatorOwnerServerSid: return SidValue{3, {2}};
    case WinCreatorGroupServerSid: return SidValue{3, {3}};
    case WinNtAuthoritySid: return SidValue{kNtAuthority, {}};
    case WinDialupSid: return SidValue{kNtAuthority, {1}};
    case WinNetworkSid: return SidValue{kNtAuthority, {2}};
    case WinBatchSid: return SidValue{kNtAuthority, {3}};
    case WinInteractiveSid: return SidValue{kNtAuthority, {4}};
    case WinServiceSid: return SidValue{kNtAuthority, {6}};
    case WinAnonymousSid: return SidValue{kNtAuthority, {7}};
    case WinProxySid: return SidValue{kNtAuthority, {8}};
    case WinEnterpriseControllersSid: return SidValue{kNtAuthority, {9}};
    case WinSelfSid: return SidValue{kNtAuthority, {10}};
    case WinAuthenticatedUserSid: return SidValue{kNtAuthority, {11}};
    case WinRestrictedCodeSid: return SidValue{kNtAuthority, {12}};
    case WinTerminalServerSid: return SidValue{kNtAuthority, {13}};
    case WinRemoteLogonIdSid: return SidValue{kNtAuthority, {14}};
    case WinLocalSystemSid: return SidValue{kNtAuthority, {kLocalSystemRid}};
    case WinLocalServiceSid: return SidValue{kNtAuthority, {19}};
    case WinNetworkServiceSid: return SidValue{kNtAuthority, {20}};
    case WinBuiltinDomainSid: return SidValue{kNtAuthority, {kBuiltinDomainRid}};
    case WinBuiltinAdministratorsSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 544}};
    case WinBuiltinUsersSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 545}};
    case WinBuiltinGuestsSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 546}};
    case WinBuiltinPowerUsersSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 547}};
    case WinBuiltinAccountOperatorsSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 548}};
    case WinBuiltinSystemOperatorsSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 549}};
    case WinBuiltinPrintOperatorsSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 550}};
    case WinBuiltinBackupOperatorsSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 551}};
    case WinBuiltinReplicatorSid: return SidValue{kNtAuthority, {kBuiltinDomainRid, 552}};
    default: return std::nullopt;  // WinLogonIdsSid needs a session; the rest a domain
  }
}

}  // namespace platform::process
