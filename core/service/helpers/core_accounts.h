// SID texts of processes, tokens and the service accounts, and the token of
// a user's process, as the core names users ("S-1-22-1-<uid>", root
// "S-1-5-18"). These are the common runtime's process helpers
// (common/system/process_helper.h) under the core's names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process/access_token.h"

namespace core::service {

using ProcessToken = platform::process::AccessToken;
using TokenPtr = std::unique_ptr<ProcessToken>;

enum class WellKnownAccount { LocalSystem, NetworkService, LocalService };

// The user SID of the process; empty when the process or its token cannot be
// opened for query.
std::wstring GetProcessUserSidString(std::uint64_t processId);
// The token's user SID; empty for a null token or on failure.
std::wstring GetTokenUserSidString(const ProcessToken* token);
// The token (every right) of the first process, in snapshot order, whose
// executable name equals `exeName` ignoring case and whose user SID equals
// `sid` exactly; null when none.
TokenPtr FindProcessTokenForUser(std::wstring_view exeName, std::wstring_view sid);
// "S-1-5-18", "S-1-5-20" or "S-1-5-19"; empty on failure.
std::wstring GetWellKnownSidString(WellKnownAccount account);

}  // namespace core::service
