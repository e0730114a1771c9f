// Readers of the URLs, request lines and encoded texts that the core takes
// from connection data. All of them accept any bytes and never read outside
// their input.
#pragma once

#include <string>
#include <string_view>

#include "common/text/base64.h"
#include "common/text/url.h"
#include "platform/nrvfire/fw_types.h"

namespace core::service {

// The host of an "http://" or "https://" URL (exact case): the rest up to the
// first "/" (so a port before the path stays), or without "/" up to the first
// ":", or the whole rest. Empty for any other scheme.
inline std::string GetUrlHost(std::string_view url) { return common::text::GetUrlHost(url); }

// The value of `name` in the query of a URL or request line: after the first
// "?" (or, without one, the first "#"), cut at the first blank, the text
// after the first `name` "=" (which may end a longer name) up to the next
// "&". Empty when there is no query or no match.
inline std::string GetQueryParameter(std::string_view text, std::string_view name) {
  return common::text::GetUrlParameter(text, name);
}

// Base64 (standard alphabet) to bytes, stopping at the first "=" or any other
// character outside the alphabet; a final group of 2 or 3 characters gives 1
// or 2 bytes, a single one none.
inline std::string DecodeBase64String(std::string_view text) { return common::text::Base64Decode(text); }

// "%" and two hexadecimal digits (either case; bytes from 0x80 up are no
// digits) become that byte; everything else, an escape cut short at the end
// included, is copied. Never longer than the input.
std::string PercentDecode(std::string_view text);

// A dotted IPv4 text as the engine's address: exactly four non-empty pieces
// between "."s, each read as a decimal number whose low byte is kept. False,
// `address` untouched, otherwise.
bool ParseIPv4Address(std::wstring_view text, NrvFire::FW_ADDRESS& address);

}  // namespace core::service
