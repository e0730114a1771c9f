#include "core/service/filter/http_head.h"

#include <algorithm>

#include "core/service/helpers/core_text.h"

namespace core::service {
namespace {

// Texts of this length or more are cut to one less and counted as this long.
constexpr std::size_t kPartLimit = 1024;

constexpr std::string_view kStatusVersions[] = {"HTTP/0.9 ", "HTTP/1.0 ", "HTTP/1.1 "};

struct CutPart {
  std::string_view text;  // what is kept
  std::size_t counted;    // the length the URL limits reckon with
};

CutPart Cut(std::string_view text) {
  if (text.size() >= kPartLimit) return {text.substr(0, kPartLimit - 1), kPartLimit};
  return {text, text.size()};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipEmptyLines(std::string_view data) {
  while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) data.remove_prefix(1);
  return data;
}

// The value of the first "Host" header of the head (its name in any case),
// as it stands; false when there is none or its line does not end in the
// data.
bool FindHostValue(std::string_view head, std::string_view& host) {
  // A header name begins a line; "host:" inside a target or another header's
  // name or value ("X-Forwarded-Host:") must not count.
  const std::size_t name = FindNoCase(head, "\nhost:");
  if (name == common::text::kNotFound) return false;
  std::size_t begin = name + 6;
  const std::size_t lineEnd = head.find('\n', begin);
  if (lineEnd == std::string_view::npos) return false;
  std::size_t end = lineEnd;
  while (begin < end && IsBlank(head[begin])) ++begin;
  while (end > begin && (head[end - 1] == '\r' || IsBlank(head[end - 1]))) --end;
  host = head.substr(begin, end - begin);
  return true;
}

// Appends `text` with the ASCII letters lower-cased.
void AppendLowered(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

HttpRequestKind ClassifyHttpRequest(std::string_view data) {
  data = SkipEmptyLines(data);
  if (data.starts_with("POST ")) return HttpRequestKind::Post;
  if (data.starts_with("GET ")) return HttpRequestKind::Get;
  return HttpRequestKind::None;
}

std::string RebuildRequestURL(std::string_view request, bool ssl) {
  const std::string_view scheme = ssl ? "https://" : "http://";
  // Marks are found ignoring the case of the ASCII letters, and the host is
  // taken lower-cased, without a lower-cased copy of the whole request.
  const std::size_t lineEnd = request.find('\n');
  const std::string_view line = request.substr(0, lineEnd);
  const std::size_t version = FindNoCase(line, " http/");
  if (version == common::text::kNotFound) return {};
  const std::size_t methodEnd = line.find(' ');  // never after `version`
  if (methodEnd >= version) return {};
  const std::size_t targetBegin = methodEnd + 1;
  const CutPart target = Cut(request.substr(targetBegin, version - targetBegin));
  if (target.text.empty()) return {};

  std::string url;
  if (target.text.front() == '/') {
    std::string_view hostValue;
    if (!FindHostValue(request, hostValue)) return {};
    const CutPart host = Cut(hostValue);
    url.reserve(scheme.size() + host.text.size() + target.text.size());
    url.assign(scheme);
    if (host.counted + target.counted <= kMaxRequestUrl) {
      AppendLowered(url, host.text);
      url += target.text;
    } else if (host.counted <= kMaxRequestUrl) {
      AppendLowered(url, host.text);
      url += target.text.substr(0, kMaxRequestUrl - host.counted);
    } else {
      AppendLowered(url, host.text.substr(0, kMaxRequestUrl));
    }
    return url;
  }
  if (target.text.starts_with("http://")) return std::string(target.text);
  url.assign(scheme);
  url += target.text.substr(0, kMaxRequestUrl);
  return url;
}

HttpResponseStatus ClassifyHttpResponse(std::string_view response) {
  for (;;) {
    bool isStatusLine = false;
    for (std::string_view version : kStatusVersions) {
      if (response.starts_with(version)) isStatusLine = true;
    }
    if (!isStatusLine || response.size() < 12) return HttpResponseStatus::NotAStatus;
    const std::string_view code = response.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return HttpResponseStatus::NotAStatus;
    }
    if (code[0] == '1') {
      // An interim answer ("100 Continue"): the real status follows its
      // empty line, possibly in the same chunk.
      const std::size_t headEnd = response.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) return HttpResponseStatus::NotAStatus;
      response.remove_prefix(headEnd + 4);
      continue;
    }
    if (code == "301" || code == "302") return HttpResponseStatus::Redirect;
    if (code[0] == '2' || code == "403" || code == "408") return HttpResponseStatus::Replaceable;
    return HttpResponseStatus::Other;
  }
}

bool IsUrlBelow(std::string_view url, std::string_view base) {
  if (base.empty() || url.size() < base.size()) return false;
  if (!IsEqualNoCase(url.substr(0, base.size()), base)) return false;
  if (base.back() == '/' || url.size() == base.size()) return true;
  const char next = url[base.size()];
  return next == '/' || next == '?' || next == '#' || next == ':';
}

}  // namespace core::service
