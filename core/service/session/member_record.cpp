#include "core/service/session/member_record.h"

#include <string>

#include "core/service/client/client_state.h"
#include "core/service/helpers/core_registry.h"

namespace core::service {
namespace {

constexpr DWORD kUnfilteredNumber = 0;
constexpr DWORD kMemberNumber = 1;
// Read when nothing is there: no number root writes.
constexpr DWORD kNoMemberRecord = 0xFFFFFFFFu;

std::wstring MemberRecordKey(std::wstring_view userSid) {
  return std::wstring(kMemberRecordsKey) + L"\\" + std::wstring(userSid);
}

}  // namespace

Membership ReadMembership(std::wstring_view userSid) {
  if (userSid.empty()) return Membership::kNone;
  switch (ReadRegistryDWORD(MemberRecordKey(userSid), kMemberFilteredValue, kNoMemberRecord)) {
    case kMemberNumber: return Membership::kMember;
    case kUnfilteredNumber: return Membership::kUnfiltered;
    default: return Membership::kNone;
  }
}

void RecordMembership(std::wstring_view userSid, Membership membership) {
  if (userSid.empty()) return;
  switch (membership) {
    case Membership::kMember:
      WriteRegistryDWORD(MemberRecordKey(userSid), kMemberFilteredValue, kMemberNumber);
      return;
    case Membership::kUnfiltered:
      WriteRegistryDWORD(MemberRecordKey(userSid), kMemberFilteredValue, kUnfilteredNumber);
      return;
    case Membership::kNone:
      DeleteRegistryValue(MemberRecordKey(userSid), kMemberFilteredValue);
      return;
  }
}

void RecordMemberAtLogon(std::wstring_view userSid) {
  if (ReadMembership(userSid) == Membership::kNone) RecordMembership(userSid, Membership::kMember);
}

Membership MembershipOfClientState(std::int32_t state) {
  if (state == ClientState_LoggedIn) return Membership::kMember;
  if (state == ClientState_Disabled) return Membership::kUnfiltered;
  return Membership::kNone;
}

}  // namespace core::service
