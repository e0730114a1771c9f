#include "common/text/compare.h"
#include "core/service/connection/http_request_head.h"

#include <limits>

namespace core::service {
namespace {

constexpr std::size_t kMaxMethod = 32;
constexpr std::string_view kVersion = "HTTP/";

char Lower(char c) { return platform::text::AsciiLower(c); }

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 9110's token characters, and the bytes of a header value: a table
// each, as every byte of every head goes through them.
struct ByteClasses {
  bool token[256] = {};
  bool value[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      token[c] = IsAlpha(ch) || IsDigit(ch);
      value[c] = c == '\t' || (c >= 0x20 && c != 0x7F);
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteClasses kClasses;

bool IsTokenChar(char c) { return kClasses.token[static_cast<unsigned char>(c)]; }

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A byte of a target: visible ASCII, or a byte of 0x80 and above (servers
// take those in a path).
bool IsTargetByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u > 0x20 && u < 0x7F) || u >= 0x80;
}

// A byte allowed in a header value besides the blanks around it.
bool IsValueByte(char c) { return kClasses.value[static_cast<unsigned char>(c)]; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t SkipEmptyLines(std::string_view data) {
  std::size_t at = 0;
  while (at < data.size() && (data[at] == '\r' || data[at] == '\n')) ++at;
  return at;
}

// The line without its line end: "\r\n" or "\n". False for a "\r" anywhere
// else in it (a server may take a lone CR for a line end or for a blank).
bool StripLineEnd(std::string_view& line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

bool SetReason(const char** out, const char* reason) {
  if (out != nullptr) *out = reason;
  return false;
}

// The strict request line: method SP target SP HTTP/1.d.
bool ReadRequestLine(std::string_view line, RequestHead& head, const char** reason) {
  if (!StripLineEnd(line)) return SetReason(reason, "a lone CR in the request line");
  const std::size_t firstBlank = line.find(' ');
  if (firstBlank == std::string_view::npos) return SetReason(reason, "no blank in the request line");
  const std::string_view method = line.substr(0, firstBlank);
  if (method.empty() || method.size() > kMaxMethod) return SetReason(reason, "no method");
  for (char c : method) {
    if (!IsTokenChar(c)) return SetReason(reason, "a method that is no token");
  }
  const std::size_t secondBlank = line.find(' ', firstBlank + 1);
  if (secondBlank == std::string_view::npos) return SetReason(reason, "no version");
  const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  if (target.empty()) return SetReason(reason, "two blanks in the request line");
  for (char c : target) {
    if (!IsTargetByte(c)) return SetReason(reason, "a control byte in the target");
  }
  const std::string_view version = line.substr(secondBlank + 1);
  if (version.size() != kVersion.size() + 3 || !version.starts_with(kVersion) ||
      version[kVersion.size()] != '1' || version[kVersion.size() + 1] != '.' || !IsDigit(version.back())) {
    return SetReason(reason, "a version other than HTTP/1.x");
  }
  head.method = method;
  head.target = target;
  head.minorVersion = version.back() == '0' ? 0 : 1;
  return true;
}

// Reads the target's form; false for a form the method does not take or a
// target that cannot be read.
bool ReadTarget(RequestHead& head, const char** reason) {
  const std::string_view target = head.target;
  const bool connect = head.method == "CONNECT";
  if (connect) {
    // Authority form only, with its port.
    const std::size_t close = target.rfind(']');
    const bool hasPort = target.find(':', close == std::string_view::npos ? 0 : close) != std::string_view::npos &&
                         (target.front() != '[' || close != std::string_view::npos);
    if (!IsValidHostAuthority(target) || !hasPort) {
      return SetReason(reason, "a CONNECT target that is no host and port");
    }
    head.form = RequestTargetForm::Authority;
    head.targetAuthority = target;
    return true;
  }
  if (target == "*") {
    if (head.method != "OPTIONS") return SetReason(reason, "\"*\" as the target of a method other than OPTIONS");
    head.form = RequestTargetForm::Asterisk;
    return true;
  }
  if (target.front() == '/') {
    head.form = RequestTargetForm::Origin;
    return true;
  }
  const std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return SetReason(reason, "a target of no known form");
  const std::string_view scheme = target.substr(0, schemeEnd);
  if (!common::text::EqualsNoCase(scheme, "http") && !common::text::EqualsNoCase(scheme, "https")) {
    return SetReason(reason, "an absolute target of a scheme other than http and https");
  }
  const std::string_view rest = target.substr(schemeEnd + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.find('@') != std::string_view::npos) return SetReason(reason, "user information in the target");
  if (!IsValidHostAuthority(authority)) return SetReason(reason, "an absolute target whose host is no host name");
  head.form = RequestTargetForm::Absolute;
  head.targetScheme = scheme;
  head.targetAuthority = authority;
  head.targetPath = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  return true;
}

bool ReadContentLength(std::string_view value, RequestHead& head, const char** reason) {
  if (value.empty() || value.size() > 19) return SetReason(reason, "a Content-Length that is no number");
  std::uint64_t length = 0;
  for (char c : value) {
    if (!IsDigit(c)) return SetReason(reason, "a Content-Length that is no number");
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (head.hasLength && head.length != length) return SetReason(reason, "two different Content-Lengths");
  head.hasLength = true;
  head.length = length;
  return true;
}

// Each coding of a Transfer-Encoding value, comma-separated; `codings`
// counts them over every such header.
bool ReadTransferEncoding(std::string_view value, int& codings, bool& lastChunked) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::size_t length = comma == std::string_view::npos ? comma : comma - start;
    const std::string_view coding = TrimBlanks(value.substr(start, length));
    if (!coding.empty()) {
      ++codings;
      lastChunked = common::text::EqualsNoCase(coding, "chunked");
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool ReadUpgrade(std::string_view value, RequestHead& head, const char** reason) {
  head.upgrade = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::size_t length = comma == std::string_view::npos ? comma : comma - start;
    const std::string_view protocol = TrimBlanks(value.substr(start, length));
    if (common::text::EqualsNoCase(protocol, "h2c") || common::text::EqualsNoCase(protocol.substr(0, 6), "HTTP/2")) {
      return SetReason(reason, "an upgrade to HTTP/2");
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::size_t RequestLineEnd(std::string_view data) {
  const std::size_t start = SkipEmptyLines(data);
  const std::size_t newline = data.find('\n', start);
  return newline == std::string_view::npos ? newline : newline + 1;
}

RequestHeadStatus ClassifyRequestLine(std::string_view line) {
  line.remove_prefix(SkipEmptyLines(line));
  RequestHead head;
  if (ReadRequestLine(line, head, nullptr)) return RequestHeadStatus::Ok;
  // Servers differ in what they take for blanks (one takes every kind of
  // white space, several of them, before the method too) and in lone CRs:
  // any line that names the version is a request to them.
  if (line.find(kVersion) != std::string_view::npos) return RequestHeadStatus::Refused;
  // HTTP/0.9: "GET target" with no version, answered by servers that still
  // speak it.
  if (line.size() > 3 && line.starts_with("GET") && !IsTokenChar(line[3]) && line[3] != '\r' && line[3] != '\n') {
    return RequestHeadStatus::Refused;
  }
  return RequestHeadStatus::NotARequest;
}

bool IsValidHostAuthority(std::string_view host) {
  if (host.empty()) return false;
  std::size_t portAt = std::string_view::npos;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!IsDigit(c) && !(Lower(c) >= 'a' && Lower(c) <= 'f') && c != ':' && c != '.') return false;
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      portAt = close + 2;
    }
  } else {
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    if (colon != std::string_view::npos) portAt = colon + 1;
  }
  if (portAt == std::string_view::npos) return true;
  const std::string_view port = host.substr(portAt);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

namespace {

// A header line (without its line end) as name and value (blanks around the
// value trimmed); what is wrong with it, or null.
const char* SplitField(std::string_view field, std::string_view& name, std::string_view& value) {
  if (IsSpaceOrTab(field.front())) return "a folded header line";
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || colon == 0) return "a header line without a name and colon";
  name = field.substr(0, colon);
  for (char c : name) {
    if (!IsTokenChar(c)) return "a header name that is no token";
  }
  value = TrimBlanks(field.substr(colon + 1));
  for (char c : value) {
    if (!IsValueByte(c)) return "a control byte in a header value";
  }
  return nullptr;
}

}  // namespace

RequestHeadStatus ParseRequestHead(std::string_view data, RequestHead& head, std::size_t& headEnd,
                                   const char** reason) {
  head = RequestHead{};
  const std::size_t lineStart = SkipEmptyLines(data);
  const std::size_t lineEnd = RequestLineEnd(data);
  // A line cut short cannot be told yet.
  if (lineEnd == std::string_view::npos) return RequestHeadStatus::Incomplete;
  const std::string_view line = data.substr(lineStart, lineEnd - lineStart);
  if (!ReadRequestLine(line, head, reason)) {
    const RequestHeadStatus status = ClassifyRequestLine(line);
    if (status == RequestHeadStatus::NotARequest) return status;
    return RequestHeadStatus::Refused;
  }

  bool hostSeen = false;
  int codings = 0;
  bool lastChunked = false;
  std::size_t at = lineEnd;
  for (;;) {
    const std::size_t newline = data.find('\n', at);
    if (newline == std::string_view::npos) return RequestHeadStatus::Incomplete;
    std::string_view field = data.substr(at, newline + 1 - at);
    at = newline + 1;
    if (!StripLineEnd(field)) {
      SetReason(reason, "a lone CR in a header line");
      return RequestHeadStatus::Refused;
    }
    if (field.empty()) break;
    std::string_view name;
    std::string_view value;
    if (const char* problem = SplitField(field, name, value)) {
      SetReason(reason, problem);
      return RequestHeadStatus::Refused;
    }
    bool ok = true;
    // Only four names are read; most headers are none of them.
    const char initial = Lower(name.front());
    if (initial != 'h' && initial != 'c' && initial != 't' && initial != 'u') continue;
    if (common::text::EqualsNoCase(name, "host")) {
      if (hostSeen) {
        SetReason(reason, "two Host headers");
        return RequestHeadStatus::Refused;
      }
      hostSeen = true;
      if (!value.empty() && !IsValidHostAuthority(value)) {
        SetReason(reason, "a Host that is no host name");
        return RequestHeadStatus::Refused;
      }
      head.host = value;
    } else if (common::text::EqualsNoCase(name, "content-length")) {
      ok = ReadContentLength(value, head, reason);
    } else if (common::text::EqualsNoCase(name, "transfer-encoding")) {
      ok = ReadTransferEncoding(value, codings, lastChunked);
    } else if (common::text::EqualsNoCase(name, "upgrade")) {
      ok = ReadUpgrade(value, head, reason);
    }
    if (!ok) return RequestHeadStatus::Refused;
  }
  if (codings > 0) {
    if (codings != 1 || !lastChunked) {
      SetReason(reason, "a transfer coding other than chunked alone");
      return RequestHeadStatus::Refused;
    }
    if (head.hasLength) {
      SetReason(reason, "Content-Length with Transfer-Encoding");
      return RequestHeadStatus::Refused;
    }
    if (head.minorVersion == 0) {
      SetReason(reason, "Transfer-Encoding in an HTTP/1.0 request");
      return RequestHeadStatus::Refused;
    }
    head.chunked = true;
  }
  if (!ReadTarget(head, reason)) return RequestHeadStatus::Refused;
  headEnd = at;
  return RequestHeadStatus::Ok;
}

}  // namespace core::service
