// Local accounts by uid, and the computer's name, which stands for the
// account domain of every local account.
#pragma once

#include <cstdint>
#include <string>

namespace platform::process {

// The user name of `uid` and the computer's name. False when the uid has no
// account.
bool LookupLocalAccount(std::uint32_t uid, std::string* user, std::string* domain);

// The computer's host name without its DNS domain ("pc7" of "pc7.example.org");
// empty when it cannot be read.
std::string ComputerName();

}  // namespace platform::process
