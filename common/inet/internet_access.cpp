// The HTTP operations of CInternetAccess.
#include "common/inet/internet_access.h"

#include <optional>

#include "common/inet/local_file.h"
#include "common/inet/response_headers.h"
#include "common/inet/url_parts.h"
#include "common/text/compare.h"
#include "common/text/conversions.h"
#include "platform/http/http_transfer.h"
#include "platform/http/system_proxy.h"

namespace common::inet {
namespace {

using platform::http::HttpMethod;
using platform::http::HttpRequest;
using platform::http::HttpResponse;

constexpr std::string_view kFormContentType = "Content-Type: application/x-www-form-urlencoded\r\n";

// The body as text, a piece at a time; every byte is kept, NULs included, so
// the text does not depend on how the network split the data.
class CTextBodySink : public platform::http::BodySink {
 public:
  explicit CTextBodySink(int defaultStatus) : m_defaultStatus(defaultStatus) {}
  bool Begin(int status) override { return (status == 0 ? m_defaultStatus : status) < 400; }
  bool Write(const char* data, std::size_t size) override {
    text += text::NarrowBytesToWide(data, size);
    return true;
  }
  std::wstring text;

 private:
  int m_defaultStatus;
};

std::int32_t StatusOfHttpCode(int code) {
  if (code < 400) return CInternetAccess::kSuccess;
  switch (code) {
    case 403:
    case 407:
      return CInternetAccess::kNotAuthorized;
    case 404:
      return CInternetAccess::kNotFound;
    default:
      return CInternetAccess::kConnectionFailed;
  }
}

// The prepared URL's parts when it parses and is http; otherwise `status` is
// set to `nonHttpStatus` for another scheme and to 1 for no URL at all.
std::optional<UrlParts> HttpUrl(std::wstring_view url, std::int32_t nonHttpStatus, std::int32_t& status) {
  std::optional<UrlParts> parts = ParseUrl(CInternetAccess::PrepareUrl(url));
  if (!parts) {
    status = CInternetAccess::kInvalidUrl;
  } else if (parts->scheme != L"http") {
    status = nonHttpStatus;
    parts.reset();
  }
  return parts;
}

HttpRequest MakeRequest(const CInternetAccess& access, HttpMethod method, const UrlParts& parts) {
  HttpRequest request;
  request.method = method;
  request.url = ToRequestUrl(parts);
  request.userAgent = text::WideToNarrowString(access.m_Agent);
  request.proxy = access.m_Proxy.empty() ? platform::http::SystemProxyFor(request.url)
                                         : text::WideToNarrowString(access.m_Proxy);
  request.timeouts = {access.m_ConnectTimeoutMs, access.m_ReceiveTimeoutMs, access.m_TransferTimeoutMs};
  return request;
}

// The form as it was written for the wire: one byte per character.
std::string FormBytes(std::wstring_view form) {
  std::string bytes;
  bytes.reserve(form.size());
  for (wchar_t c : form) bytes.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
  return bytes;
}

// Runs a request whose body is kept as text. A transfer that fails keeps
// what arrived; an answer that is not a success keeps nothing.
std::int32_t PerformForText(const HttpRequest& request, CTextBodySink& sink, std::wstring& result) {
  const HttpResponse response = platform::http::PerformHttp(request, &sink);
  if (response.error != 0) {
    result = std::move(sink.text);
    return CInternetAccess::kConnectionFailed;
  }
  const std::int32_t status = StatusOfHttpCode(response.status == 0 ? 200 : response.status);
  if (status == CInternetAccess::kSuccess) result = std::move(sink.text);
  return status;
}

std::wstring RawHeadersText(const HttpResponse& response) { return text::NarrowBytesToWide(response.rawHeaders.data(), response.rawHeaders.size()); }

}  // namespace

bool CInternetAccess::GetUrl(std::wstring_view url, std::wstring& result, std::int32_t& status,
                             std::wstring& statusText) {
  status = kSuccess;
  CTextBodySink sink(200);
  try {
    if (url.empty()) {
      status = kInvalidParameter;
    } else if (std::optional<UrlParts> parts = HttpUrl(url, kInvalidUrl, status)) {
      ++m_Context;
      HttpRequest request = MakeRequest(*this, HttpMethod::Get, *parts);
      request.headers = text::WideToNarrowString(BuildRequestHeaders());
      request.noCache = !m_UseCache;
      status = PerformForText(request, sink, result);
    }
  } catch (...) {
    status = kConnectionFailed;
    result = std::move(sink.text);
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

bool CInternetAccess::GetUrlToFile(std::wstring_view url, std::wstring_view localPath, std::int32_t& status,
                                   std::wstring& statusText) {
  status = kSuccess;
  CLocalFile file;
  try {
    if (url.empty() || localPath.empty()) {
      status = kInvalidParameter;
    } else if (std::optional<UrlParts> parts = HttpUrl(url, kInvalidUrl, status)) {
      ++m_Context;
      HttpRequest request = MakeRequest(*this, HttpMethod::Get, *parts);
      request.headers = text::WideToNarrowString(BuildRequestHeaders());
      request.noCache = true;
      CFileBodySink sink(file, localPath, 200);
      const HttpResponse response = platform::http::PerformHttp(request, &sink);
      const bool closed = file.Close();
      if (sink.createFailed()) {
        status = kDiskFileError;
      } else if (sink.writeFailed() || !closed) {
        status = kFileErrorBase + static_cast<std::int32_t>(file.Cause());
      } else if (response.error != 0) {
        status = kConnectionFailed;
      } else {
        status = StatusOfHttpCode(response.status == 0 ? 200 : response.status);
      }
    }
  } catch (...) {
    status = kConnectionFailed;
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

bool CInternetAccess::HeadUrl(std::wstring_view url, std::wstring& result, std::int32_t& status,
                              std::wstring& statusText) {
  status = kSuccess;
  CTextBodySink sink(400);
  try {
    if (url.empty()) {
      status = kInvalidParameter;
    } else if (std::optional<UrlParts> parts = HttpUrl(url, kInvalidUrl, status)) {
      HttpRequest request = MakeRequest(*this, HttpMethod::Head, *parts);
      request.noCache = true;
      const HttpResponse response = platform::http::PerformHttp(request, &sink);
      if (response.error != 0) {
        status = kConnectionFailed;
        result = std::move(sink.text);
      } else {
        status = StatusOfHttpCode(response.status == 0 ? 400 : response.status);
        result = status == kSuccess ? std::move(sink.text) : RawHeadersText(response);
      }
    }
  } catch (...) {
    status = kConnectionFailed;
    result = std::move(sink.text);
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

bool CInternetAccess::GetResponseHeaders(std::wstring_view url, std::wstring& result, std::int32_t& status,
                                         std::wstring& statusText) {
  status = kSuccess;
  m_HeaderCount = 0;
  for (std::wstring& name : m_HeaderNames) name.clear();
  for (std::wstring& value : m_HeaderValues) value.clear();
  std::wstring headers;
  try {
    if (url.empty()) {
      status = kInvalidParameter;
    } else if (std::optional<UrlParts> parts = HttpUrl(url, kInvalidUrl, status)) {
      HttpRequest request = MakeRequest(*this, HttpMethod::Head, *parts);
      request.noCache = true;
      const HttpResponse response = platform::http::PerformHttp(request, nullptr);
      headers = RawHeadersText(response);
      result = headers;
      if (response.error != 0) status = kConnectionFailed;
    }
    if (status == kSuccess) {
      m_RawHeaders = headers;
      m_HeaderCount = SplitResponseHeaders(headers, m_HeaderNames, m_HeaderValues);
    }
  } catch (...) {
    status = kConnectionFailed;
    m_HeaderCount = 0;
    result = std::move(headers);
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

bool CInternetAccess::GetHeaderValue(std::wstring_view name, std::wstring& value) const {
  value.clear();
  std::wstring wanted = text::ToLowerCopy(name);
  if (!wanted.empty() && wanted.back() == L':') wanted.pop_back();
  // The count is public; an entry beyond the table is never read whatever it says.
  const int count = m_HeaderCount < 0 ? 0 : (m_HeaderCount > kMaxHeaders ? kMaxHeaders : m_HeaderCount);
  for (int i = 0; i < count; ++i) {
    if (text::ToLowerCopy(m_HeaderNames[static_cast<std::size_t>(i)]) == wanted) {
      value = m_HeaderValues[static_cast<std::size_t>(i)];
      return true;
    }
  }
  return false;
}

bool CInternetAccess::PostForm(std::wstring_view url, std::wstring_view form, std::wstring& result,
                               std::int32_t& status, std::wstring& statusText) {
  status = kSuccess;
  CTextBodySink sink(200);
  try {
    if (std::optional<UrlParts> parts = HttpUrl(url, kInvalidUrl, status)) {
      HttpRequest request = MakeRequest(*this, HttpMethod::Post, *parts);
      request.headers = std::string(kFormContentType) + text::WideToNarrowString(BuildRequestHeaders());
      request.body = FormBytes(form);
      request.referer = text::WideToNarrowString(parts->host);
      request.noCache = true;
      status = PerformForText(request, sink, result);
    }
  } catch (...) {
    status = kConnectionFailed;
    result = std::move(sink.text);
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

bool CInternetAccess::PostFormToFile(std::wstring_view url, std::wstring_view form, std::wstring_view localPath,
                                     std::int32_t& status, std::wstring& statusText) {
  status = kSuccess;
  CLocalFile file;
  try {
    if (std::optional<UrlParts> parts = HttpUrl(url, kConnectionFailed, status)) {
      HttpRequest request = MakeRequest(*this, HttpMethod::Post, *parts);
      request.headers = std::string(kFormContentType) + text::WideToNarrowString(BuildRequestHeaders());
      request.body = FormBytes(form);
      request.noCache = true;
      CFileBodySink sink(file, localPath, 200);
      const HttpResponse response = platform::http::PerformHttp(request, &sink);
      const bool closed = file.Close();
      if (sink.createFailed()) {
        status = kDiskFileError;
      } else if (sink.writeFailed() || !closed || response.error != 0) {
        status = kConnectionFailed;
      } else {
        status = StatusOfHttpCode(response.status == 0 ? 200 : response.status);
      }
    }
  } catch (...) {
    status = kConnectionFailed;
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

}  // namespace common::inet
