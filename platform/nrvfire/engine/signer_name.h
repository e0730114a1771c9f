// The signer of a program as the engine's signer conditions see it: the
// common name of the first signer's certificate in the program's detached
// signature ("<file>.sig", the suite's one signature form), provided the
// signature holds over the file against the install's trusted roots (an
// expired certificate is accepted, as the library loader accepts it).
#pragma once

#include <filesystem>
#include <string>

namespace platform::nrvfire {

// Empty when the file is missing, unsigned, its signature does not hold, or
// its certificate has no common name. Reads and checks the file on every
// call; callers keep what they need.
std::wstring SignerNameOfFile(const std::filesystem::path& file);

}  // namespace platform::nrvfire
