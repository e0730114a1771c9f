// Security identifiers as the suite names this system's users: the binary
// SID layout of the platform, its "S-1-..." text, and how uids map to SIDs.
//
//   uid 0 (root)            S-1-5-18      LocalSystem
//   any other uid N         S-1-22-1-N    (the Unix-user authority 22)
//   login session N         S-1-5-5-0-N   logon SID of a process's session
//                                         (process_credentials.h: its audit
//                                         session id, else its Unix session)
//   NetworkService          S-1-5-20      no local user maps to these two
//   LocalService            S-1-5-19
//
// Binary form: revision (1), sub-authority count, the identifier authority
// as 6 bytes big-endian, then each sub-authority as 4 bytes in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::process {

inline constexpr std::size_t kMaxSubAuthorities = 15;

struct SidValue {
  std::uint64_t authority = 0;  // 48 bits
  std::vector<std::uint32_t> subAuthorities;

  friend bool operator==(const SidValue&, const SidValue&) = default;
};

// The standard text: "S-1-<authority>-<sub>-<sub>...", the authority in
// decimal below 2^32 and as "0x" with 12 upper-case hex digits above.
std::wstring SidToString(const SidValue& sid);

// Bytes of the binary form; empty for more than 15 sub-authorities or an
// authority of more than 48 bits.
std::vector<std::uint8_t> EncodeSid(const SidValue& sid);
// Reads a binary SID of at most `bytes` bytes; nullopt when it is not one.
std::optional<SidValue> DecodeSid(const void* data, std::size_t bytes);
// The length of the binary SID at `data` (8 + 4 * count) or 0 when the first
// two bytes are no SID header.
std::size_t BinarySidLength(const void* data);

SidValue UserSid(std::uint32_t uid);
// The uid that a user SID names; nullopt for every other SID.
std::optional<std::uint32_t> UidOfSid(const SidValue& sid);
SidValue LogonSid(std::uint32_t session);

// The SID of a well-known type that needs no domain or logon session;
// nullopt for the others.
std::optional<SidValue> WellKnownSid(WELL_KNOWN_SID_TYPE type);

}  // namespace platform::process
