// Small readers of URLs and dotted IPv4 addresses taken from traffic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

// The host of an "http://" or "https://" URL (scheme in exact lower case):
// the rest up to its first "/" (a port before the "/" stays), or without a
// "/" up to its first ":", or the whole rest. Empty for any other URL.
std::string GetUrlHost(std::string_view url);
// The same for a wide URL, which goes through ANSI and back.
std::wstring GetUrlHost(std::wstring_view url);

// The value of `name` in the query after the first "?" (or, without one, the
// first "#"), cut at the first blank: the text after the first "name=" up to
// the next "&". The name may end a longer name ("id" matches "userid=").
// Empty when there is no query or no match.
std::string GetUrlParameter(std::string_view url, std::string_view name);

// Exactly four numbers separated by "." (empty pieces are skipped, so "1..2.3.4"
// counts as four); each number's lowest byte is stored. A piece that is not a
// number counts as 0, one too large for 32 bits as the largest 32-bit number.
// Outputs untouched on false.
bool ParseDottedQuad(std::wstring_view text, std::uint8_t& b1, std::uint8_t& b2, std::uint8_t& b3,
                     std::uint8_t& b4);
// The address with the first number in the lowest byte ("1.2.3.4" gives
// 0x04030201); 0 when `ParseDottedQuad` fails.
std::uint32_t DottedQuadToAddress(std::wstring_view text);

// Strictly "a.b.c.d", as an address taken from a protocol field must be:
// four numbers of one to three digits, each at most 255, and nothing else (no
// sign, blank, empty piece or extra piece). The bytes in the order written.
std::optional<std::array<std::uint8_t, 4>> ParseStrictDottedQuad(std::wstring_view text);

}  // namespace common::text
