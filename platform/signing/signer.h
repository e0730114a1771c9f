// Makes the suite's detached signature (see detached_signature.h) over a run
// of bytes: what tools/kssign.sh makes with the openssl command, for programs
// that sign what they produce.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::signing {

// The DER signature of `content` made with the PEM private key and its PEM
// certificate; `chainPem` may hold intermediate certificates to carry along.
// SHA-256, signed as binary. Empty when a key or certificate cannot be read
// or does not belong together.
std::vector<std::uint8_t> SignDetached(std::span<const std::uint8_t> content, std::string_view keyPem,
                                       std::string_view certPem, std::string_view chainPem = {});

}  // namespace platform::signing
