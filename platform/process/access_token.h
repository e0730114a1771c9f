// A process's access token: here, the credentials of the process (user,
// groups, login session) read when the token was opened, with the token
// rights it was opened for (TOKEN_QUERY, TOKEN_ALL_ACCESS, ...).
//
// A token is a record, not a capability: holding one grants nothing by
// itself. Code that acts as the token's user (starting a program in the
// user's desktop) still needs the system's own right to do so. The token does
// not follow later changes of the process, and it stays valid after the
// process ends.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/win_types.h"
#include "platform/process/process_credentials.h"

namespace platform::process {

class AccessToken {
 public:
  AccessToken(ProcessCredentials credentials, DWORD access)
      : m_credentials(std::move(credentials)), m_access(access) {}

  // The token of a running process with the rights `access`; null when the
  // process does not exist, has ended or its credentials cannot be read.
  static std::unique_ptr<AccessToken> OpenForProcess(std::uint32_t pid, DWORD access);

  const ProcessCredentials& credentials() const { return m_credentials; }
  std::uint32_t uid() const { return m_credentials.uid; }
  DWORD access() const { return m_access; }
  // True when every right in `rights` was asked for at the opening.
  bool Allows(DWORD rights) const { return (m_access & rights) == rights; }

 private:
  ProcessCredentials m_credentials;
  DWORD m_access;
};

}  // namespace platform::process
