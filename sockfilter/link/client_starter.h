// Starts the user's client program when no client answers on the request
// port: the installed program (provider_settings.h), in a session of its
// own and no child of the filtered program (which may wait for its
// children, and must not find one it never made). Its environment is the
// program's, without the preload variable; the production library also
// leaves out the suite's root variable.
#pragma once

#include <filesystem>

namespace sockfilter {

enum class StartResult {
  Started,  // the program was handed to the system
  Missing,  // no installed client program (no folder, no file, not root's)
  Failed    // it could not be started
};

// `keepRootVariable`: pass KINSHIELD_ROOT on (test builds).
StartResult StartClientProgram(const std::filesystem::path& program, bool keepRootVariable);

}  // namespace sockfilter
