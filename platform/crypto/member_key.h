// Member-scope protection: secrets of one member (a remembered login, the
// parent's password as that member's client keeps it) that only root and
// that member's genuine client can read back.
//
// Each member's key is made from the machine key (machine_key.h) and the
// member's uid, so root can make any member's key and nobody else can make
// any. The suite's launcher makes the key when it starts a member's client
// and hands it over on a pipe named by KS_MEMBER_KEY_FD; the client takes it
// at its start (TakeMemberKey) and keeps it only in its memory, which its
// user cannot read (the client is non-dumpable). A program of the member
// that the suite did not start has no key, and so opens nothing.
//
// Sealed values carry the format byte 2; the machine key's own (format 1,
// from earlier installs) are not opened by a member's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/crypto/sealed_blob.h"

namespace platform::crypto {

inline constexpr const char* kMemberKeyFdVariable = "KS_MEMBER_KEY_FD";

// The key of the member `uid`; empty unless the machine key can be read
// (root).
std::optional<SealingKey> MakeMemberKey(std::uint32_t uid);

// The launcher's side (root): the read end of a pipe that holds the key of
// the member `uid` and nothing more (its write end closed); invalid when the
// key cannot be made.
UniqueFd MemberKeyPipe(std::uint32_t uid);

// Takes the key on the descriptor named by KS_MEMBER_KEY_FD, once, at the
// start of the program: read whole, the descriptor closed and the variable
// removed. False when none was handed over.
bool TakeMemberKey();

// Sealing with this process's member key: the key taken at start, else (as
// root) root's own member key. Empty when the process has no key.
std::optional<std::string> MemberProtect(std::string_view plain, std::string_view context);
std::optional<std::string> MemberUnprotect(std::string_view blob, std::string_view context);

// Root: the same with the key of the member `uid`.
std::optional<std::string> MemberProtectFor(std::uint32_t uid, std::string_view plain, std::string_view context);
std::optional<std::string> MemberUnprotectFor(std::uint32_t uid, std::string_view blob, std::string_view context);

namespace testing {
// Forgets the key taken at start.
void ForgetMemberKey();
}  // namespace testing

}  // namespace platform::crypto
