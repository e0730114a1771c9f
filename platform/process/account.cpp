#include "platform/process/account.h"

#include <limits.h>
#include <unistd.h>

#include "platform/folders/known_folders.h"

namespace platform::process {

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  const std::size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

bool LookupLocalAccount(std::uint32_t uid, std::string* user, std::string* domain) {
  std::string name = folders::UserName(uid);
  if (name.empty()) return false;
  std::string computer = ComputerName();
  if (computer.empty()) return false;
  *user = std::move(name);
  *domain = std::move(computer);
  return true;
}

}  // namespace platform::process
