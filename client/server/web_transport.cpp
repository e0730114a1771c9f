#include "client/server/web_transport.h"

#include <algorithm>

#include "client/server/product_settings.h"
#include "client/server/reply_text.h"
#include "client/server/transfer_settings.h"
#include "platform/http/http_transfer.h"
#include "platform/http/string_body_sink.h"
#include "platform/sysinfo/network_state.h"
#include "platform/text/codec.h"

namespace client::server {
namespace {

using platform::http::HttpMethod;

std::string ServiceUrl(bool secure, std::string_view path) {
  std::string url = secure ? "https://" : "http://";
  url += platform::text::WideToUtf8(GetAppURL());
  url += ':';
  url += std::to_string(kServicePort);
  url += path;
  return url;
}

}  // namespace

std::wstring PostWebApiCommand(std::wstring_view command, std::wstring_view form, const CommandLimits& limits,
                               DWORD* error) {
  const std::string path = std::string(kCommandPath) + platform::text::WideToUtf8(command);
  platform::http::HttpRequest request = MakeServiceRequest(ServiceUrl(!ShouldUseHTTP(), path));
  request.method = HttpMethod::Post;
  request.headers = std::string(kFormContentType) + "\r\n";
  request.body = platform::text::WideToUtf8(form);
  request.redirects = platform::http::RedirectRule::SameHost;
  request.timeouts.transferMs = limits.deadlineMs;
  request.timeouts.connectMs = std::min(request.timeouts.connectMs, limits.deadlineMs);
  request.timeouts.receiveMs = std::min(request.timeouts.receiveMs, limits.deadlineMs);
  platform::http::StringBodySink sink(limits.maxReplyBytes);
  const platform::http::HttpResponse response = platform::http::PerformHttp(request, &sink);
  if (error != nullptr) *error = response.error;
  if (response.error != 0) return std::wstring();
  return ReplyTextFromBody(sink.body());
}

bool PingServer() {
  platform::http::HttpRequest request = MakeServiceRequest(ServiceUrl(true, "/"));
  request.method = HttpMethod::Post;
  request.body = "ping";
  request.redirects = platform::http::RedirectRule::SameHost;
  request.timeouts.transferMs = CommandLimits().deadlineMs;
  return platform::http::PerformHttp(request, nullptr).error == 0;
}

bool IsOffline() { return !platform::sysinfo::HasNetworkConnection(); }

}  // namespace client::server
