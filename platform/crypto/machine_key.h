// Machine-scope protection: secrets that root on this computer can read
// back, and nothing off it. The key is 32 random bytes in a root-owned file
// ("/etc/kinshield/machine.key", mode 0600) that root creates on first use
// (and closes to the group that earlier installs let read it). The members'
// own keys are made from it (member_key.h); no program of a member ever
// reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/sealed_blob.h"

namespace platform::crypto {

std::filesystem::path MachineKeyFile();

// AES-256-GCM under the machine key with `context` bound as associated data:
// one format byte, a 12-byte random nonce, the cipher text and a 16-byte tag.
// Empty when the key cannot be read (or, as root, created).
std::optional<std::string> MachineProtect(std::string_view plain, std::string_view context);

// The plain bytes, or empty when the blob is damaged, was made with another
// key or another context, or the key cannot be read.
std::optional<std::string> MachineUnprotect(std::string_view blob, std::string_view context);

// The key itself, for the members' keys (root only in practice: nobody else
// can read it); empty when it cannot be read or, as root, created.
std::optional<SealingKey> ReadMachineKey();

}  // namespace platform::crypto
