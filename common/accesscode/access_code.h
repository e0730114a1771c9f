// The administrator access code: an 8-character code that the configuration
// tool makes and the client checks before it opens the administration
// window with automatic login. Both programs make it the same way from the
// current time, in whole thousands of seconds, and six secret pieces that
// they share. A code made in an earlier thousand-second period no longer
// matches.
//
// The pieces are a key, so they are a setting of the installation, never
// built into the programs, and root's alone: whoever can read them can make
// the code and open the administration window as the parent. They are six
// lines (UTF-8) of the file "<root>/etc/kinshield/admin-code", which only
// root may read or write (platform/launch/root_private_file.h). The core
// checks a code for the client (core/service/admincheck). An installation
// that left them as six values under HKLM "Software\Brackwater\Settings",
// where every user reads them, has them moved into the file by the first
// read that root makes. Without all six pieces there is no code, and every
// offered code is refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::accesscode {

using AccessCodeSecret = std::array<std::wstring, 6>;

// Where an older installation left the pieces: the values "AdminCodePiece1"
// to "AdminCodePiece6".
inline constexpr const wchar_t* kSecretKey = L"Software\\Brackwater\\Settings";
inline constexpr const wchar_t* kSecretValuePrefix = L"AdminCodePiece";

// "<root>/etc/kinshield/admin-code".
std::filesystem::path AccessCodeSecretFile();

// The six pieces from root's file (after moving them there from the older
// values, when this process is root); false when the file is not root's
// alone or any piece is missing or empty.
bool ReadAccessCodeSecret(AccessCodeSecret& secret);

// The code of the period that `nowSeconds` (seconds since 1970) falls in:
// the lower-case MD5 digest of the period number in decimal followed by the
// six pieces, from its 13th character on, 8 characters long.
std::wstring MakeAccessCode(const AccessCodeSecret& secret, std::uint64_t nowSeconds);

// True only when both codes are not empty and equal, letter case counting.
// An empty expected code (no secret, no administrator) matches nothing.
bool AccessCodeMatches(std::wstring_view offered, std::wstring_view expected);

}  // namespace common::accesscode
