// Readers of the plain-HTTP heads the filter decides on: which request a
// chunk of outbound data starts, the absolute URL of that request, and the
// status of the server's answer. All of them take any bytes (they come from
// the network), never read outside their input, and give a clear result for
// malformed input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/service/connection/http_request_head.h"

namespace core::service {

// The longest URL the filter asks about; longer ones are cut (the client's
// request language has a fixed line length).
inline constexpr std::size_t kMaxRequestUrl = 1000;

enum class HttpRequestKind { None, Get, Post, Other };

// The request a chunk begins with, by its method, when the chunk begins with
// a whole request head that a server reads as this filter does
// (http_request_head.h): GET, POST, or any other method. Data that does not
// begin a readable head (a continued body, another protocol) is None.
HttpRequestKind ClassifyHttpRequest(std::string_view data);
HttpRequestKind KindOf(const RequestHead& head);

// The absolute URL of the request that `request` begins with, as the server
// will serve it; empty when the head cannot be read. The scheme is
// "https://" when `ssl`, else "http://". `fallbackHost` ("address" or
// "address:port", an IPv6 address in brackets) stands for the host of a
// request without a Host header (HTTP/1.0, or a server that does not ask
// for one): such a request is decided by the connection's address.
// - Origin form ("/..."): scheme + host + target, the host lower-cased and
//   without a trailing dot (servers drop it), with the length limits: a host
//   or target of 1024 characters or more is cut to 1023 and counted as 1024;
//   then with H and T their lengths, H + T <= 1000 gives scheme + host +
//   target; else H <= 1000 gives scheme + host + the first 1000 - H
//   characters of the target; else scheme + the first 1000 characters of
//   the host.
// - Asterisk form ("OPTIONS *"): the site itself, scheme + host + "/".
// - Absolute form: the target's scheme and host lower-cased (the Host header
//   does not count: servers serve the target's host), then its path; cut to
//   1023 characters.
// - Authority form (CONNECT host:port): scheme + host:port, lower-cased.
std::string RebuildRequestURL(std::string_view request, bool ssl, std::string_view fallbackHost = {});
std::string RequestURL(const RequestHead& head, bool ssl, std::string_view fallbackHost);

// The host text of a connection's address for a URL: the address, in
// brackets when it is IPv6, with ":port" unless the port is the scheme's
// own (80, or 443 with `ssl`).
std::string AddressHost(std::string_view address, std::uint16_t port, bool ssl);

enum class HttpResponseStatus {
  NotAStatus,   // the data does not begin with an HTTP/0.9, 1.0 or 1.1 status line
  Redirect,     // 301 or 302: the browser follows the server's own redirect
  Replaceable,  // 2xx, 403 or 408: a blocked request's answer is replaced
  Other,        // any other status (404, 500, ...): left alone
};

// The status of the answer that `response` begins with. Interim answers
// (1xx with their empty line) before it are passed over; an interim answer
// whose head is not complete in the data counts as NotAStatus.
HttpResponseStatus ClassifyHttpResponse(std::string_view response);

// True when `url` is `base` or lies below it: `url` begins with `base`
// (ignoring case), and either `base` ends with "/" or the next character of
// `url` ends the host ("/", "?", "#", ":", or the end). So
// "http://denied.example.evil.test/" is not below "http://denied.example".
bool IsUrlBelow(std::string_view url, std::string_view base);

}  // namespace core::service
