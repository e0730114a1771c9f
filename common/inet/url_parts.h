// Splits an absolute URL into the pieces an HTTP or FTP request is made of.
// The rules are strict where a mistake would change where a request goes (the
// host) and lenient elsewhere (the object is kept as written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::inet {

struct UrlParts {
  std::wstring scheme;  // lower case ("http", "ftp", ...)
  std::wstring user;    // from "user:password@" before the host, as written
  std::wstring password;
  std::wstring host;    // a name or dotted address, or "[...]" for IPv6
  std::uint16_t port = 0;  // as given, else 80, 443 or 21 for http, https, ftp, else 0
  std::wstring object;  // path, query and fragment as written; empty when none
};

// "scheme://[user[:password]@]host[:port][object]". Nothing when the scheme is
// missing or malformed, the host is empty or holds a character other than
// ASCII letters, digits, "-", "." and "_" (hex digits, ":" and "." inside
// brackets), or the port is not a number from 1 to 65535.
std::optional<UrlParts> ParseUrl(std::wstring_view url);

// The URL as the transfer layer takes it: "scheme://host:port" and the object
// ("/" when empty), with control characters, blanks, characters outside ASCII
// (as UTF-8) and the characters "<>\"\\^`{|} escaped as %XX. The user and
// password are left out.
std::string ToRequestUrl(const UrlParts& parts);

// Every character outside ASCII letters, digits and "-._~/" as %XX of its
// UTF-8 bytes, for a path whose characters all stand for themselves.
std::string EscapePath(std::wstring_view path);

}  // namespace common::inet
