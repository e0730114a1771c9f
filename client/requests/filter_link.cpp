#include "client/requests/filter_link.h"

#include <string>

#include "platform/folders/known_folders.h"

namespace client::requests {

std::filesystem::path FilterLinkPath(std::uint32_t uid) {
  return platform::folders::DataFolder() / ("filterlink-" + std::to_string(uid));
}

}  // namespace client::requests
