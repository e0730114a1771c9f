// Starting a program that outlives its starter: in a session of its own,
// its standard streams on /dev/null, with the starter's environment, never
// waited for. What a double-click on a program does.
#pragma once

#include <filesystem>

namespace platform::launch {

// False when `program` could not be executed.
bool StartDetached(const std::filesystem::path& program);

}  // namespace platform::launch
