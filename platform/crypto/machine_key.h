// Machine-scope protection: secrets that any program of the suite on this
// computer can read back, and nothing off it. The key is 32 random bytes in a
// root-owned file ("/etc/kinshield/machine.key", mode 0640, group kinshield)
// that root creates on first use. Anyone who can read that file can unprotect
// every value protected with it; this guards against copies of the stored
// values taken to another computer, not against local programs of the suite.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

std::filesystem::path MachineKeyFile();

// AES-256-GCM under the machine key with `context` bound as associated data:
// one format byte, a 12-byte random nonce, the cipher text and a 16-byte tag.
// Empty when the key cannot be read (or, as root, created).
std::optional<std::string> MachineProtect(std::string_view plain, std::string_view context);

// The plain bytes, or empty when the blob is damaged, was made with another
// key or another context, or the key cannot be read.
std::optional<std::string> MachineUnprotect(std::string_view blob, std::string_view context);

}  // namespace platform::crypto
