// Reading an HTTP/1.x request head the way servers read it (RFC 9112), for a
// filter that must decide every request by the URL the server will serve.
// Where a server could read a head in more than one way, or in a way the
// reader does not follow, the head is refused: a refused head is never
// passed on, the connection is reset instead.
//
// What is read: empty lines before the request line are skipped (servers
// skip them too); the request line is method, one blank, target, one blank,
// "HTTP/1.x" and a line end; header lines are a token, a colon and a value.
// Line ends are "\r\n" or a lone "\n". Refused: any other blank in the
// request line (two blanks, a tab, a vertical tab ...), any other version
// (HTTP/0.9 has no version at all, HTTP/2's preface "PRI * HTTP/2.0" is no
// HTTP/1.x), a lone "\r", a control byte, a folded header line, a header name
// with a blank before its colon, two Host headers, a Host that is no host
// name, Content-Length with Transfer-Encoding, a coding other than chunked,
// a target form that does not fit the method, an absolute target of a
// scheme other than http and https or with user information, and an upgrade
// to HTTP/2 (its requests could not be read).
//
// Every function takes any bytes (they come from the network), never reads
// outside its input and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::service {

enum class RequestTargetForm {
  Origin,     // "/path?query"
  Absolute,   // "http://host:port/path" (a proxy's request)
  Authority,  // "host:port" (CONNECT only)
  Asterisk,   // "*" (OPTIONS only)
};

// A head as the server reads it. The views point into the text parsed.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  RequestTargetForm form = RequestTargetForm::Origin;
  int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1 (a higher minor reads as 1)
  // The Host header's value with its blanks trimmed; empty when there is no
  // Host header or it is empty.
  std::string_view host;
  // For the absolute and authority forms: the scheme ("http" or "https",
  // as written; empty for authority form), the host and port as written
  // (no user information), and the path with its query ("" when none).
  std::string_view targetScheme;
  std::string_view targetAuthority;
  std::string_view targetPath;
  // The body's framing.
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  // The request asks the server to switch protocols (an Upgrade header):
  // after its answer the connection may carry something else.
  bool upgrade = false;
};

enum class RequestHeadStatus {
  Ok,
  NotARequest,  // the bytes do not begin with anything a server would take
                // for a request (another protocol)
  Incomplete,   // no empty line ends the head yet
  Refused,      // a request the filter cannot read with certainty
};

// Where the first line of `data` ends (just past its "\n") after any empty
// lines before it; npos when it does not end in `data`.
std::size_t RequestLineEnd(std::string_view data);

// Whether `line` (a whole first line, empty lines before it skipped, its line
// end included) is a request a server may take: Ok for a well-formed
// HTTP/1.x request line, Refused for a line a server may still read as a
// request (the version "HTTP/" anywhere in it, or a "GET" that HTTP/0.9
// servers answer), NotARequest for anything else.
RequestHeadStatus ClassifyRequestLine(std::string_view line);

// Parses the head that `data` begins with (empty lines before it skipped).
// On Ok, `head` is filled and `headEnd` is the offset just past the empty
// line that ends it. `reason` (for the log) names what was refused.
RequestHeadStatus ParseRequestHead(std::string_view data, RequestHead& head, std::size_t& headEnd,
                                   const char** reason = nullptr);

// True when `host` is a host a server accepts in a Host header or an
// authority: a name of letters, digits, "-", "." and "_", or an IPv6
// address in brackets, with an optional ":" and decimal port.
bool IsValidHostAuthority(std::string_view host);

}  // namespace core::service
