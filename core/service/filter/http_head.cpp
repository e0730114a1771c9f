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

// Appends `text` with the ASCII letters lower-cased.
void AppendLowered(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// A host (and port) as servers take it: a trailing dot of the name dropped.
void AppendHost(std::string& out, std::string_view host) {
  std::size_t nameEnd = host.size();
  if (!host.empty() && host.front() != '[') {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) nameEnd = colon;
  }
  std::string_view name = host.substr(0, nameEnd);
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  AppendLowered(out, name);
  AppendLowered(out, host.substr(nameEnd));
}

}  // namespace

HttpRequestKind KindOf(const RequestHead& head) {
  if (head.method == "GET") return HttpRequestKind::Get;
  if (head.method == "POST") return HttpRequestKind::Post;
  return HttpRequestKind::Other;
}

HttpRequestKind ClassifyHttpRequest(std::string_view data) {
  RequestHead head;
  std::size_t headEnd = 0;
  if (ParseRequestHead(data, head, headEnd) != RequestHeadStatus::Ok) return HttpRequestKind::None;
  return KindOf(head);
}

std::string AddressHost(std::string_view address, std::uint16_t port, bool ssl) {
  std::string host;
  if (address.find(':') != std::string_view::npos) {
    host = "[" + std::string(address) + "]";
  } else {
    host = std::string(address);
  }
  if (port != (ssl ? 443 : 80)) host += ":" + std::to_string(port);
  return host;
}

std::string RequestURL(const RequestHead& head, bool ssl, std::string_view fallbackHost) {
  const std::string_view scheme = ssl ? "https://" : "http://";
  std::string url;
  switch (head.form) {
    case RequestTargetForm::Absolute: {
      AppendLowered(url, head.targetScheme);
      url += "://";
      AppendHost(url, head.targetAuthority);
      url += head.targetPath;
      if (url.size() >= kPartLimit) url.resize(kPartLimit - 1);
      return url;
    }
    case RequestTargetForm::Authority:
      url.assign(scheme);
      AppendHost(url, head.targetAuthority);
      if (url.size() > scheme.size() + kMaxRequestUrl) url.resize(scheme.size() + kMaxRequestUrl);
      return url;
    case RequestTargetForm::Origin:
    case RequestTargetForm::Asterisk:
      break;
  }
  std::string hostText;
  AppendHost(hostText, head.host.empty() ? fallbackHost : head.host);
  if (hostText.empty()) return {};
  const CutPart host = Cut(hostText);
  const CutPart target = Cut(head.form == RequestTargetForm::Asterisk ? std::string_view("/") : head.target);
  url.reserve(scheme.size() + host.text.size() + target.text.size());
  url.assign(scheme);
  if (host.counted + target.counted <= kMaxRequestUrl) {
    url += host.text;
    url += target.text;
  } else if (host.counted <= kMaxRequestUrl) {
    url += host.text;
    url += target.text.substr(0, kMaxRequestUrl - host.counted);
  } else {
    url += host.text.substr(0, kMaxRequestUrl);
  }
  return url;
}

std::string RebuildRequestURL(std::string_view request, bool ssl, std::string_view fallbackHost) {
  RequestHead head;
  std::size_t headEnd = 0;
  if (ParseRequestHead(request, head, headEnd) != RequestHeadStatus::Ok) return {};
  return RequestURL(head, ssl, fallbackHost);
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
