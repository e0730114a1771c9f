// One HTTP request and its answer, from the request line to the last body
// byte, on a connection of its own that is closed before the call returns.
//
// The transfer behaves as the suite's Windows programs expect of the system's
// HTTP client: redirects are followed (at most 10, to http and https only; a
// POST answered 301, 302 or 303 goes on as a GET; RedirectRule narrows where), certificates are checked for
// https, and no proxy is taken from the environment: only the proxy the
// request names is used. Nothing here writes a log line, so credentials in the
// header text never reach one.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/http/transfer_types.h"

namespace platform::http {

enum class HttpMethod { Get, Head, Post };

// Where the transfer may follow a redirect.
enum class RedirectRule {
  // Anywhere over http or https, as the system's client does.
  Any,
  // Only to the first request's own host (compared without case), and never
  // from https down to http. A redirect elsewhere ends the transfer with
  // ERROR_HTTP_REDIRECT_FAILED before a byte of the next request (a form
  // with a password, say) is sent. For requests that carry credentials.
  SameHost,
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // An absolute http or https URL in ASCII (anything else is escaped first).
  std::string url;
  // Extra header lines, each "Name: value" and ending in "\r\n"; empty lines
  // are skipped. A "Proxy-Authorization" line goes to the proxy only, and is
  // dropped when there is no proxy, so proxy credentials never reach a server.
  // An "Authorization" line is not repeated to another host after a redirect.
  std::string headers;
  std::string body;       // POST only; sent as it is, with its length
  std::string referer;    // empty: none
  std::string userAgent;  // empty: none
  // "host:port" of an HTTP proxy; empty: a direct connection.
  std::string proxy;
  // A PEM file of certificates trusted for https beside the system's roots
  // (a private service's own CA); empty: the system's roots alone. A file that
  // cannot be read adds nothing, so it never weakens the check.
  std::string extraCaFile;
  // Where to connect in place of a URL's host and port, each entry
  // "host:port:other-host:other-port" (libcurl's connect-to list); the name
  // in the URL, and so the certificate check, stays as it is. Tests point a
  // service's real name at their own server this way.
  std::vector<std::string> connectTo;
  // Asks every cache on the way for a fresh copy ("Cache-Control: no-cache",
  // "Pragma: no-cache").
  bool noCache = false;
  RedirectRule redirects = RedirectRule::Any;
  Timeouts timeouts;
};

struct HttpResponse {
  // 0 when the exchange completed (whatever the status code), else a WinInet
  // error number: ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_CANNOT_CONNECT, ...
  DWORD error = 0;
  // The final response's status code; 0 when none was received.
  int status = 0;
  // The final response's status line and header lines as received, each
  // ending in "\r\n", then the empty line (as far as they arrived).
  std::string rawHeaders;
};

// Sends the request and hands the final response's body to `sink` (null: the
// body is not read). A sink that declines the body in Begin ends the transfer
// there without an error. Never throws.
HttpResponse PerformHttp(const HttpRequest& request, BodySink* sink);

}  // namespace platform::http
