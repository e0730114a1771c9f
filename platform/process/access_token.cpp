#include "platform/process/access_token.h"

namespace platform::process {

std::unique_ptr<AccessToken> AccessToken::OpenForProcess(std::uint32_t pid, DWORD access) {
  if (pid == 0) return nullptr;
  auto credentials = ReadProcessCredentials(pid);
  if (!credentials) return nullptr;
  return std::make_unique<AccessToken>(std::move(*credentials), access);
}

}  // namespace platform::process
