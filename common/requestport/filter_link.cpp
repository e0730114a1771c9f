#include "common/requestport/filter_link.h"

#include <string>

#include "platform/folders/known_folders.h"

namespace common::requestport {

std::filesystem::path FilterLinkPath(std::uint32_t uid) {
  return platform::folders::DataFolder() / ("filterlink-" + std::to_string(uid));
}

}  // namespace common::requestport
