// The registry requests of the request pipe, carried out for the client
// programs of the logged-in users, with what each caller may touch:
// - "hklm": only the product's own key "Software\Brackwater" and below (a
//   key is deleted only strictly below it). A caller other than root writes
//   there only when it is its user's genuine client, and only the values
//   its client program writes, as client_registry_values.h lists them: its
//   own request port under "Connections", the client's own product values
//   and its member's own key under "Members"; every other value is root's.
// - "hkcu": the caller's own hive (the service's own hive is root's).
// - any other base key names nothing.
// Key paths are normalised first: "\" separated, compared without regard to
// case, with no empty, "." or ".." parts. Root may do anything a caller may
// and write every value below the product's key.
//
// The answer is "OK" only when the registry operation succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/requests/core_request.h"

namespace core::service {

inline constexpr std::wstring_view kProductKeyPath = L"Software\\Brackwater";

// The parts of a key path, or nullopt when it has an empty, "." or ".." part
// or no part at all. Leading and trailing separators count as empty parts.
std::optional<std::vector<std::wstring>> SplitKeyPath(std::wstring_view path);

// Who asks: the peer's uid and user name (empty when it has no account).
struct RegistryCaller {
  std::uint32_t uid = 0xFFFFFFFFu;
  std::wstring userName;
  // The caller's SID ("S-1-22-1-<uid>"; empty for root).
  std::wstring sid;
  // The sender is its user's genuine client (the ksd the core started).
  bool genuineClient = false;
  bool IsRoot() const { return uid == 0; }
};

// Whether `caller` may carry out the registry request (its operation, base
// key, path and value name); false also for an unknown operation or base
// key.
bool MayCarryOutRegistryRequest(const CoreRequest& request, const RegistryCaller& caller);

// Carries out a registry request the caller may make: "OK" when the
// registry call succeeded, else "FAIL".
std::wstring CarryOutRegistryRequest(const CoreRequest& request, const RegistryCaller& caller);

}  // namespace core::service
