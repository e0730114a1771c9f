// Who is a household member, as root keeps it for each person's account, so
// that the answer never depends on when the core met her: the DWORD
// "Filtered" under HKLM "Software\Brackwater\Members\<her SID>".
//
//   1        a member: while she has no logon session her programs (cron
//            and at jobs, lingering services, what she left running) have
//            no client of hers to ask and are refused;
//   0        an account the parent does not filter: her genuine client last
//            said her filtering is off (the parent's own account logs in
//            that way, behind the parent's password), so her programs keep
//            what they had while she is logged off;
//   missing  the core never met an interactive logon of hers: no member
//            (service accounts, accounts nobody logs on to).
//
// Only root writes it: the core records a member at her first interactive
// logon it meets (never for a connection of hers), and afterwards the state
// her genuine client reports to it (request_dispatch.h): "logged in" makes
// her a member, "filtering off" takes her out. The member cannot write it:
// her client's registry requests reach only the values it keeps for her
// there (client_registry_values.h), and the store is root's.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::service {

enum class Membership {
  kNone,        // nothing recorded
  kMember,      // filtered: refused while she has no logon session
  kUnfiltered,  // the parent's choice: her filtering is off
};

inline constexpr const wchar_t* kMemberRecordsKey = L"Software\\Brackwater\\Members";
inline constexpr const wchar_t* kMemberFilteredValue = L"Filtered";

// What is recorded for the SID; kNone also for a value of any other number.
Membership ReadMembership(std::wstring_view userSid);

// Records `membership` (kNone removes the record). Root's; nothing when the
// store cannot be written.
void RecordMembership(std::wstring_view userSid, Membership membership);

// At a person's interactive logon: a member, unless something is recorded
// for her already (the parent's choice stays).
void RecordMemberAtLogon(std::wstring_view userSid);

// What a client state her genuine client reports says of her: the client's
// numbers 65540 (logged in at a member's profile) and 65541 (filtering
// off); kNone for every other state (logged out, the login window), which
// changes nothing.
Membership MembershipOfClientState(std::int32_t state);

}  // namespace core::service
