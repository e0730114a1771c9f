#include "common/inet/url_parts.h"

#include "common/text/compare.h"
#include "platform/text/codec.h"

namespace common::inet {
namespace {

bool IsAsciiAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsHexDigit(wchar_t c) { return IsAsciiDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

bool IsValidScheme(std::wstring_view scheme) {
  if (scheme.empty() || !IsAsciiAlpha(scheme.front())) return false;
  for (wchar_t c : scheme) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != L'+' && c != L'-' && c != L'.') return false;
  }
  return true;
}

bool IsValidHostName(std::wstring_view host) {
  if (host.empty()) return false;
  for (wchar_t c : host) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != L'-' && c != L'.' && c != L'_') return false;
  }
  return true;
}

bool IsValidBracketedHost(std::wstring_view host) {
  if (host.size() < 3 || host.front() != L'[' || host.back() != L']') return false;
  for (wchar_t c : host.substr(1, host.size() - 2)) {
    if (!IsHexDigit(c) && c != L':' && c != L'.') return false;
  }
  return true;
}

std::optional<std::uint16_t> ParsePort(std::wstring_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (wchar_t c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t DefaultPort(std::wstring_view scheme) {
  if (scheme == L"http") return 80;
  if (scheme == L"https") return 443;
  if (scheme == L"ftp") return 21;
  return 0;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

bool NeedsEscapeInUrl(unsigned char byte) {
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (byte) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::wstring_view url) {
  const std::size_t separator = url.find(L"://");
  if (separator == std::wstring_view::npos || !IsValidScheme(url.substr(0, separator))) return std::nullopt;
  UrlParts parts;
  parts.scheme = text::ToLowerCopy(url.substr(0, separator));

  std::wstring_view rest = url.substr(separator + 3);
  const std::size_t authorityEnd = rest.find_first_of(L"/?#");
  std::wstring_view authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::wstring_view::npos) parts.object = std::wstring(rest.substr(authorityEnd));

  const std::size_t at = authority.rfind(L'@');
  if (at != std::wstring_view::npos) {
    const std::wstring_view login = authority.substr(0, at);
    const std::size_t colon = login.find(L':');
    parts.user = std::wstring(login.substr(0, colon));
    if (colon != std::wstring_view::npos) parts.password = std::wstring(login.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }

  std::wstring_view host = authority;
  std::wstring_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == L'[') {
    const std::size_t close = authority.find(L']');
    if (close == std::wstring_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::wstring_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != L':') return std::nullopt;
      port = after.substr(1);
      hasPort = true;
    }
    if (!IsValidBracketedHost(host)) return std::nullopt;
  } else {
    const std::size_t colon = authority.find(L':');
    if (colon != std::wstring_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!IsValidHostName(host)) return std::nullopt;
  }
  parts.host = std::wstring(host);
  parts.port = DefaultPort(parts.scheme);
  if (hasPort && !port.empty()) {
    const auto value = ParsePort(port);
    if (!value) return std::nullopt;
    parts.port = *value;
  }
  return parts;
}

std::string ToRequestUrl(const UrlParts& parts) {
  std::string url = platform::text::WideToUtf8(parts.scheme) + "://" + platform::text::WideToUtf8(parts.host) + ":" +
                    std::to_string(parts.port);
  if (parts.object.empty() || parts.object.front() != L'/') url.push_back('/');
  for (char c : platform::text::WideToUtf8(parts.object)) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscapeInUrl(byte)) {
      AppendEscaped(url, byte);
    } else {
      url.push_back(c);
    }
  }
  return url;
}

std::string EscapePath(std::wstring_view path) {
  std::string out;
  for (char c : platform::text::WideToUtf8(path)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      out.push_back(c);
    } else {
      AppendEscaped(out, byte);
    }
  }
  return out;
}

}  // namespace common::inet
