// The filter's readers of plain-HTTP heads from the network: the request a
// chunk starts, its rebuilt absolute URL, and the status of an answer. The
// first input byte chooses the scheme (its low bit: SSL); the rest is the
// chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/service/filter/http_head.h"

using namespace core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ssl = (data[0] & 1) != 0;
  const std::string_view chunk(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)ClassifyHttpRequest(chunk);
  (void)ClassifyHttpResponse(chunk);

  const std::string url = RebuildRequestURL(chunk, ssl);
  if (!url.empty()) {
    // Every URL has a scheme and stays within the limits of the question
    // line: scheme + 1000, or an absolute target of at most 1023.
    if (!url.starts_with("http://") && !url.starts_with("https://")) std::abort();
    if (url.size() > 8 + kMaxRequestUrl && url.size() > 1023) std::abort();
    if (!IsUrlBelow(url, url)) std::abort();
  }
  (void)IsUrlBelow(chunk, url);
  return 0;
}
