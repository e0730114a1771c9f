#include "platform/http/http_transfer.h"

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "platform/http/curl_easy.h"
#include "platform/http/root_store.h"
#include "platform/text/ascii_case.h"

namespace platform::http {
namespace {

using detail::Slist;

constexpr long kMaxRedirects = 10;
// The final response's header block; more is no answer a client should keep.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

struct Exchange {
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  // RedirectRule::SameHost: the first request's host and whether it was https.
  bool sameHostOnly = false;
  std::string host;
  bool secure = false;
  bool redirectRefused = false;
  std::string rawHeaders;
  bool headersTooLarge = false;
  bool begun = false;
  bool declined = false;
  bool sinkFailed = false;
};

int ResponseCode(CURL* curl) {
  long code = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return static_cast<int>(code);
}

// Every response (a 100, a redirect, a proxy's CONNECT answer) starts a new
// header block, so the block that is left is the final response's.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) exchange->rawHeaders.clear();
  if (exchange->rawHeaders.size() + length > kMaxHeaderBytes) {
    exchange->headersTooLarge = true;
    return 0;
  }
  exchange->rawHeaders.append(line);
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (exchange->sink == nullptr) return length;
  if (!exchange->begun) {
    exchange->begun = true;
    if (!exchange->sink->Begin(ResponseCode(exchange->curl))) {
      exchange->declined = true;
      return 0;
    }
  }
  if (length > 0 && !exchange->sink->Write(data, length)) {
    exchange->sinkFailed = true;
    return 0;
  }
  return length;
}

// The scheme and host of an absolute URL (the host in lower case); false
// when it cannot be read.
bool SchemeAndHost(const char* url, std::string& scheme, std::string& host) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* schemePart = nullptr;
  char* hostPart = nullptr;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &schemePart, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK;
  if (ok) {
    scheme = schemePart;
    host = hostPart;
    for (char& c : scheme) c = platform::text::AsciiLower(c);
    for (char& c : host) c = platform::text::AsciiLower(c);
  }
  curl_free(schemePart);
  curl_free(hostPart);
  curl_url_cleanup(parsed);
  return ok;
}

// Called before every request of the transfer is sent, redirects included:
// under RedirectRule::SameHost a request for another host, or for http after
// https, is refused before any of it leaves.
int BeforeRequest(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->sameHostOnly) return CURL_PREREQFUNC_OK;
  char* effective = nullptr;
  std::string scheme;
  std::string host;
  if (curl_easy_getinfo(exchange->curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr ||
      !SchemeAndHost(effective, scheme, host) || host != exchange->host ||
      (exchange->secure && scheme != "https")) {
    exchange->redirectRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Splits the caller's header text into the lines for the server and the lines
// for the proxy alone.
bool SplitHeaderLines(const HttpRequest& request, Slist& serverLines, Slist& proxyLines) {
  std::string_view text = request.headers;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string clean = detail::WithoutControls(line);
    if (clean.empty()) continue;
    if (platform::text::StartsWithNoCase(clean, "proxy-authorization:")) {
      if (!request.proxy.empty() && !detail::Append(proxyLines, clean)) return false;
    } else if (!detail::Append(serverLines, clean)) {
      return false;
    }
  }
  if (request.noCache) {
    if (!detail::Append(serverLines, "Cache-Control: no-cache")) return false;
    if (!detail::Append(serverLines, "Pragma: no-cache")) return false;
  }
  // The system's client never waits for "100 Continue"; neither do we.
  if (request.method == HttpMethod::Post && !detail::Append(serverLines, "Expect:")) return false;
  return true;
}

}  // namespace

HttpResponse PerformHttp(const HttpRequest& request, BodySink* sink) {
  HttpResponse response;
  detail::EasyHandle handle = detail::NewEasyHandle();
  if (!handle) {
    response.error = ERROR_INTERNET_INTERNAL_ERROR;
    return response;
  }
  CURL* curl = handle.get();
  Exchange exchange;
  exchange.curl = curl;
  exchange.sink = sink;

  Slist serverLines;
  Slist proxyLines;
  Slist connectLines;
  const std::string agent = detail::WithoutControls(request.userAgent);
  const std::string referer = detail::WithoutControls(request.referer);
  const std::string proxy = detail::WithoutControls(request.proxy);

  bool ok = detail::ApplyCommonOptions(curl, request.timeouts) && SplitHeaderLines(request, serverLines, proxyLines);
  ok = ok && curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, serverLines.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxyLines.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
  for (const std::string& entry : request.connectTo) {
    ok = ok && detail::Append(connectLines, detail::WithoutControls(entry));
  }
  if (ok && connectLines) ok = curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectLines.get()) == CURLE_OK;
  if (ok && request.redirects == RedirectRule::SameHost) {
    std::string scheme;
    exchange.sameHostOnly = true;
    ok = SchemeAndHost(request.url.c_str(), scheme, exchange.host);
    exchange.secure = scheme == "https";
    // libcurl refuses the step down itself; the host is checked before each
    // request is sent.
    ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, exchange.secure ? "https" : "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &BeforeRequest) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange) == CURLE_OK;
  }
  if (ok && !request.extraCaFile.empty()) ok = detail::UseSharedRoots(curl, request.extraCaFile);
  if (ok && !agent.empty()) ok = curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
  if (ok && !referer.empty()) ok = curl_easy_setopt(curl, CURLOPT_REFERER, referer.c_str()) == CURLE_OK;
  if (ok && !proxy.empty()) {
    ok = curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK;
  }
  switch (request.method) {
    case HttpMethod::Get:
      ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      break;
    case HttpMethod::Head:
      ok = ok && curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
      break;
    case HttpMethod::Post:
      ok = ok && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK;
      ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
      ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
      break;
  }
  if (!ok) {
    response.error = ERROR_INTERNET_INTERNAL_ERROR;
    return response;
  }

  const CURLcode code = curl_easy_perform(curl);
  response.status = ResponseCode(curl);
  response.rawHeaders = std::move(exchange.rawHeaders);
  if (exchange.declined) return response;
  if (exchange.redirectRefused ||
      (request.redirects == RedirectRule::SameHost && code == CURLE_UNSUPPORTED_PROTOCOL && exchange.secure)) {
    response.error = ERROR_HTTP_REDIRECT_FAILED;
  } else if (exchange.headersTooLarge) {
    response.error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
  } else if (exchange.sinkFailed) {
    response.error = ERROR_INTERNET_OPERATION_CANCELLED;
  } else {
    response.error = detail::ToWinInetError(code);
  }
  if (response.error == 0 && sink != nullptr && !exchange.begun) sink->Begin(response.status);
  return response;
}

}  // namespace platform::http
