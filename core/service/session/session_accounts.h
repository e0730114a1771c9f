// The users the session manager works with, named as the core names them:
// a user by the SID text of their uid ("S-1-22-1-<uid>", root "S-1-5-18"),
// an account by "<computer>\<user name>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::service {

// The SID text of `uid`.
std::wstring UserSidOfUid(std::uint32_t uid);

// The uid a SID text names; nullopt for anything but the exact text
// UserSidOfUid gives (no leading zeros, no "S-1-22-1-0" for root, no other
// authority), so that one user never goes by two keys.
std::optional<std::uint32_t> UidOfUserSid(std::wstring_view sid);

// True when the SID names a person's account (not root, a daemon or nobody):
// the users who get a filter.
bool IsFilteredUserSid(std::wstring_view sid);

// The account "<computer>\<user name>" of a SID. False when the SID names no
// uid or the uid has no account on this computer.
bool LookupAccountNameFromSid(std::wstring_view sid, std::wstring& account);

}  // namespace core::service
