// The texts of CInternetAccess: status texts, request headers, Base64 and the
// readers of URLs and status lines.
#include "common/inet/internet_access.h"

#include <optional>

#include "common/inet/response_headers.h"
#include "common/inet/url_parts.h"
#include "common/text/numbers.h"
#include "platform/text/wformat.h"

namespace common::inet {

std::wstring CInternetAccess::GetStatusText(std::int32_t status) {
  switch (status) {
    case kSuccess:
      return L"Successful";
    case kInvalidUrl:
      return L"Invalid URL";
    case kInvalidParameter:
      return L"Invalid parameter";
    case kConnectionFailed:
      return L"Connection failed";
    case kTimedOut:
      return L"Timed out";
    case kNotFound:
      return L"Not found";
    case kNotAuthorized:
      return L"Not authorized";
    case kDiskFileError:
      return L"Disk/file error";
    default:
      return platform::text::FormatW(L"CInternetAccess error %d", status);
  }
}

std::wstring CInternetAccess::GetHttpStatusText(std::int32_t code) {
  switch (code) {
    case 200:
      return L"OK, request succeeded";
    case 201:
      return L"OK, new resource created.";
    case 202:
      return L"Request accepted but processing not completed.";
    case 204:
      return L"OK, but no content to return.";
    case 301:
      return L"Requested resource has been assigned a new permanent URL.";
    case 302:
      // The spelling is the one peers and stored reports already carry.
      return L"Requested resource restrIdes temporarily under a different URL.";
    case 304:
      return L"Document has not been modified.";
    case 400:
      return L"Bad request.";
    case 401:
      return L"Unauthorized; request requires user authentication.";
    case 403:
      return L"Forbidden for unspecified reason.";
    case 404:
      return L"Not Found.";
    case 407:
      return L"Unauthorized; reject by proxy server.";
    case 500:
      return L"Internal server error.";
    case 501:
      return L"Not implemented.";
    case 502:
      return L"Bad gateway; invalid response from gateway or upstream server.";
    case 503:
      return L"Service temporarily unavailable.";
    default:
      return platform::text::FormatW(L"Error %d", code);
  }
}

std::wstring CInternetAccess::EncodeBase64(std::wstring_view text) {
  static constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::wstring out;
  out.reserve((text.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const std::uint32_t group = (static_cast<std::uint32_t>(text[i] & 0xFF) << 16) |
                                (static_cast<std::uint32_t>(text[i + 1] & 0xFF) << 8) |
                                static_cast<std::uint32_t>(text[i + 2] & 0xFF);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t left = text.size() - i;
  if (left > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(text[i] & 0xFF) << 16;
    if (left == 2) group |= static_cast<std::uint32_t>(text[i + 1] & 0xFF) << 8;
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3F] : L'=');
    out.push_back(L'=');
  }
  return out;
}

std::wstring CInternetAccess::BuildRequestHeaders() const {
  std::wstring headers = L"Accept: */*\r\n";
  if (m_ProxyAuthScheme == L"basic" && !m_ProxyUser.empty()) {
    headers += L"Proxy-authorization: Basic " + EncodeBase64(m_ProxyUser + L":" + m_ProxyPassword) + L"\r\n";
  }
  if (!m_User.empty()) {
    headers += L"Authorization: Basic " + EncodeBase64(m_User + L":" + m_Password) + L"\r\n";
  }
  headers += L"\r\n";
  return headers;
}

std::wstring CInternetAccess::PrepareUrl(std::wstring_view url) {
  const std::wstring_view trimmed = TrimWhiteSpace(url);
  if (trimmed.find(L':') != std::wstring_view::npos) return std::wstring(trimmed);
  if (!trimmed.empty() && trimmed.front() == L'/') return L"http:" + std::wstring(trimmed);
  return L"http://" + std::wstring(trimmed);
}

std::wstring CInternetAccess::GetServerFromUrl(std::wstring_view url) {
  const std::optional<UrlParts> parts = ParseUrl(PrepareUrl(url));
  return parts ? parts->host : std::wstring();
}

std::wstring CInternetAccess::GetUrlFolder(std::wstring_view url) {
  const std::optional<UrlParts> parts = ParseUrl(PrepareUrl(url));
  if (!parts) return std::wstring();
  std::wstring folder = parts->object.empty() ? std::wstring(L"/") : parts->object;
  if (folder.find(L'.') != std::wstring::npos) {
    const std::size_t slash = folder.rfind(L'/');
    folder.erase(slash == std::wstring::npos ? 0 : slash + 1);
  }
  if (folder.empty() || folder.back() != L'/') folder.push_back(L'/');
  return folder;
}

bool CInternetAccess::ParseHttpStatusLine(std::wstring_view text, std::int32_t& code, std::wstring& statusText) {
  static constexpr std::wstring_view kStatusLine = L"HTTP/1.0 ";
  static constexpr std::wstring_view kErrorText = L"HTTP Error ";
  std::size_t digits = text.find(kStatusLine);
  if (digits != std::wstring_view::npos) {
    digits += kStatusLine.size();
  } else {
    digits = text.find(kErrorText);
    if (digits != std::wstring_view::npos) digits += kErrorText.size();
  }
  if (digits == std::wstring_view::npos) {
    code = 0;
    statusText.clear();
    return false;
  }
  code = text::WStringToInt(text.substr(digits, 3));
  statusText = GetHttpStatusText(code);
  return true;
}

}  // namespace common::inet
