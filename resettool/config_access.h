// The reset tool's reach to the earlier product: the administrator tests,
// the configuration object (made afresh for every step, through the trust
// check of its server module), and the product's major version.
//
// Every function takes the process logger, which may be null: all logging
// is then skipped and nothing else changes.
#pragma once

#include "platform/base/win_types.h"
#include "resettool/com_types.h"
#include "resettool/file_log.h"

// One log call of the tool: skipped while there is no logger.
#define ZRK_LOG(log, Level, operation, ...)                                       \
  do {                                                                            \
    if ((log) != nullptr) (log)->Log##Level("ZrkReset", operation, __LINE__, __VA_ARGS__); \
  } while (0)

namespace resettool {

inline constexpr const wchar_t* kZrkKey = L"Software\\Norvane\\ZRK";
inline constexpr const wchar_t* kZrkBuildValue = L"Build";
inline constexpr HRESULT kRpcErrorFirst = static_cast<HRESULT>(0x800706A4u);
inline constexpr HRESULT kRpcErrorLast = static_cast<HRESULT>(0x8007078Bu);

// An HRESULT of the RPC errors (Win32 1700 to 1931): the server went away.
bool IsRpcErrorResult(HRESULT hr);

// A referenced configuration server in `*config` on success; the creation
// is retried once on E_FAIL, and made again once when the server answers its
// first question with an RPC error.
HRESULT GetConfig(CNvLog* log, IConfigServer** config);

// The number before the first "." of the "Build" value, or 0.
LONG GetZrkMajorVersion(CNvLog* log);

// The utility library's administrator test. A library or export that cannot
// be bound fails the test (the caller then asks the product's user manager).
bool IsNtAdminThroughUtility();
// Whether the product's user manager calls this session's user a product
// administrator.
bool IsCurrentUserAdmin(CNvLog* log);
// The login session of this process, or -1.
LONG GetSessionId(CNvLog* log);
// 1 administrator, 2 not, -1 for a null user.
int IsUserObjectAdmin(IUserAccount* user);

}  // namespace resettool
