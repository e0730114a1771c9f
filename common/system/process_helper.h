// CProcessHelper: processes, tokens and accounts for the programs that must
// act for the interactive user: finding a process by its program's name,
// finding the token and the user of the desktop shell ("explorer.exe") in the
// console session, and writing account identifiers as text.
//
// The helper keeps no state; every operation is static and any thread may
// call it. Failures are reported only through the results (0, null, empty
// text, false); nothing is logged.
//
// Terms on this system:
// - Executable names: see process_names.h for how a name such as
//   "iTunes.exe" or "explorer.exe" matches a process, and
//   platform/process/process_list.h for where a process's name comes from.
//   FindProcessIdByName compares exactly; every other operation that matches
//   a program's name ignores case. SID texts are compared exactly.
// - A token is a record of a process's credentials
//   (platform/process/access_token.h), owned by the caller, who closes it by
//   dropping it.
// - SIDs: "S-1-22-1-<uid>" for a user, "S-1-5-18" for root (LocalSystem);
//   the logon SID of a token is "S-1-5-5-0-<n>" with n its process's login
//   session (the audit session id, else the Unix session id); see
//   platform/process/sid.h.
// - An account name is "\\" domain "\" user, the domain being the computer's
//   host name.
// - The console session: platform/session/console_session.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/process/access_token.h"

namespace common::system {

using PSID = void*;
using ProcessToken = platform::process::AccessToken;
using TokenPtr = std::unique_ptr<ProcessToken>;

// Room for an account's name and for its domain, terminator included.
inline constexpr std::size_t kAccountNameRoom = 260;

class CProcessHelper {
 public:
  CProcessHelper() = default;
  ~CProcessHelper() = default;

  // The id of the first process (lowest pid) whose executable name equals
  // `exeName` exactly; 0 when there is none or the process list cannot be
  // read.
  static DWORD FindProcessIdByName(std::wstring_view exeName);
  // FindProcessIdByName(kExplorerName): the first desktop shell.
  static DWORD FindExplorerProcessId();

  // A token with every right (TOKEN_ALL_ACCESS) of the first process named
  // `exeName` (case ignored) that runs in the active console session; null
  // when there is no console session, no such process in it, or its token
  // cannot be opened.
  static TokenPtr GetConsoleSessionProcessToken(std::wstring_view exeName);
  // A token with every right of the first process named `exeName` (case
  // ignored) whose user's SID text equals `userSid`; null when none.
  static TokenPtr FindUserProcessToken(std::wstring_view exeName, std::wstring_view userSid);
  // A token for query (TOKEN_QUERY) of the process; null on failure.
  static TokenPtr OpenProcessQueryToken(DWORD processId);

  // The token user's SID in its binary form, in a block this call allocates
  // from the process heap; the caller frees it with FreeProcessHeapBlock.
  // Null on failure.
  static PSID GetTokenUserSid(const ProcessToken* token);
  // SID text of the token's user; empty on failure.
  static std::wstring GetTokenUserSidString(const ProcessToken* token);
  // SID text of the token's logon SID; empty on failure.
  static std::wstring GetTokenLogonSidString(const ProcessToken* token);
  // SID text of the process's user (OpenProcessQueryToken, then
  // GetTokenUserSidString); empty on failure.
  static std::wstring GetProcessUserSidString(DWORD processId);

  // SID text of the user of the desktop shell in the console session; empty
  // when there is none.
  static std::wstring GetExplorerUserSidString();
  // Account name of that user; empty when there is none.
  static std::wstring GetExplorerAccountName();
  // Fills `accountName` with the account name of the process's user (token
  // opened for reading, TOKEN_READ); true when it was found. `accountName`
  // is left alone on failure.
  static bool GetProcessAccountName(DWORD processId, std::wstring* accountName);
  // The account name of a token's user; empty on failure.
  static std::wstring GetTokenAccountName(const ProcessToken* token);

  // S-1-5-18, S-1-5-20 and S-1-5-19.
  static std::wstring GetLocalSystemSidString();
  static std::wstring GetNetworkServiceSidString();
  static std::wstring GetLocalServiceSidString();
  // The SID of a well-known type as text; empty for a type that needs a
  // domain or a logon session, and for unknown types.
  static std::wstring GetWellKnownSidString(WELL_KNOWN_SID_TYPE type);

  // Frees `*block` (from GetTokenUserSid) and sets it to null; nothing for a
  // null address or block.
  static void FreeProcessHeapBlock(void** block);
};

}  // namespace common::system
