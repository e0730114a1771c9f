// Readers of the plain-HTTP heads the filter decides on: which request a
// chunk of outbound data starts, the absolute URL of that request, and the
// status of the server's answer. All of them take any bytes (they come from
// the network), never read outside their input, and give a clear result for
// malformed input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::service {

// The longest URL the filter asks about; longer ones are cut (the client's
// request language has a fixed line length).
inline constexpr std::size_t kMaxRequestUrl = 1000;

enum class HttpRequestKind { None, Get, Post };

// The request a chunk begins with, by its method: "POST " or "GET " at the
// start of the data (after any empty lines). Other methods, and data that
// does not start a request (a continued body), are None.
HttpRequestKind ClassifyHttpRequest(std::string_view data);

// The absolute URL of the request that `request` begins with; empty when it
// cannot be told. The scheme is "https://" when `ssl`, else "http://".
// - The request target runs from after the request line's first blank to
//   the blank before "HTTP/" (case ignored) on the same line; none, or an
//   empty target, gives the empty text. A target of 1024 characters or more
//   is cut to 1023 and counted as 1024.
// - An origin-form target ("/..."): the host is the value of the "Host"
//   header (the header name at a line start, case ignored; blanks around the
//   value and the line's "\r" dropped; lower-cased); no such header, or one
//   without a line end, gives the empty text. The host is cut like the
//   target. Then, with H and T their lengths: H + T <= 1000 gives
//   scheme + host + target; else H <= 1000 gives scheme + host + the first
//   1000 - H characters of the target; else scheme + the first 1000
//   characters of the host.
// - A target beginning with "http://" (case kept): the target itself.
// - Any other target: scheme + target, cut to 1000 characters.
std::string RebuildRequestURL(std::string_view request, bool ssl);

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
