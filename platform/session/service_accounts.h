// Which uids stand for the system's own accounts (root, daemons, nobody)
// rather than for people. The suite treats a login of such an account as a
// service logon: it is never filtered.
//
// A person's account has a uid from UID_MIN on, as the account tools read it
// from /etc/login.defs (under the folders' root, so that tests bring their
// own); 1000 when the file or the value is missing or unreadable. The
// overflow account "nobody" (and the uid 65534 it usually has) and the two
// values that mean "no uid" are system accounts whatever UID_MIN says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::session {

inline constexpr std::uint32_t kDefaultFirstLoginUid = 1000;

// The file that holds UID_MIN.
std::filesystem::path LoginDefsFile();

// UID_MIN, read anew at every call.
std::uint32_t FirstLoginUid();
// UID_MIN of a login.defs text: the first line that sets it, in decimal
// with an optional comment after; the default when there is none or its
// value cannot be read.
std::uint32_t ParseFirstLoginUid(std::string_view text);

// True for root, every uid below UID_MIN and the no-user uids above.
bool IsServiceAccountUid(std::uint32_t uid);

}  // namespace platform::session
