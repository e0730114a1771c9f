// The response-header splitter and look-up that see a server's raw headers,
// and the URL reader that sees URLs from callers and redirects.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/inet/internet_access.h"
#include "common/inet/response_headers.h"
#include "common/inet/url_parts.h"
#include "common/text/conversions.h"

using common::inet::CInternetAccess;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring raw = common::text::NarrowBytesToWide(reinterpret_cast<const char*>(data), size);

  CInternetAccess access;
  access.m_HeaderCount = common::inet::SplitResponseHeaders(raw, access.m_HeaderNames, access.m_HeaderValues);
  if (access.m_HeaderCount < 0 || access.m_HeaderCount > CInternetAccess::kMaxHeaders) std::abort();
  for (int i = 0; i < access.m_HeaderCount; ++i) {
    const std::wstring& name = access.m_HeaderNames[static_cast<std::size_t>(i)];
    const std::wstring& value = access.m_HeaderValues[static_cast<std::size_t>(i)];
    if (name.find(L'\n') != std::wstring::npos || name.find(L':') != std::wstring::npos) std::abort();
    if (!value.empty() && (value.front() == L' ' || value.back() == L' ')) std::abort();
    std::wstring found;
    // The first entry of that name wins, so its value need not be this one's.
    if (!access.GetHeaderValue(name + L":", found)) std::abort();
  }
  std::wstring value;
  (void)access.GetHeaderValue(raw.substr(0, 16), value);

  // A table smaller than the header count must never be written past.
  std::array<std::wstring, 3> names;
  std::array<std::wstring, 5> values;
  if (common::inet::SplitResponseHeaders(raw, names, values) > 3) std::abort();

  std::int32_t code = 0;
  std::wstring statusText;
  (void)CInternetAccess::ParseHttpStatusLine(raw, code, statusText);

  if (const auto parts = common::inet::ParseUrl(raw)) {
    if (parts->host.empty()) std::abort();
    const std::string url = common::inet::ToRequestUrl(*parts);
    for (char c : url) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F) std::abort();
    }
  }
  (void)CInternetAccess::GetUrlFolder(raw);
  (void)common::inet::EscapePath(raw);
  return 0;
}
