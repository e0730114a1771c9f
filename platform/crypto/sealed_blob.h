// The one sealed form of the suite's stored secrets: AES-256-GCM under a
// 32-byte key with a context bound as associated data, kept as one format
// byte (which key kind sealed it), a 12-byte random nonce, the cipher text
// and a 16-byte tag. The machine key and the members' keys share it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

using SealingKey = std::array<unsigned char, 32>;

// Empty when the cipher fails.
std::optional<std::string> SealWithKey(const SealingKey& key, unsigned char format, std::string_view plain,
                                       std::string_view context);
// The plain bytes; empty when the blob is not of `format`, is damaged, or was
// sealed with another key or context.
std::optional<std::string> OpenWithKey(const SealingKey& key, unsigned char format, std::string_view blob,
                                       std::string_view context);

}  // namespace platform::crypto
