// Feeds arbitrary bytes, cut into arbitrary reads, to the socket filter's
// reader of the client's answers, as a hostile listener on the request port
// would send them.
//
// Input: byte 0 seeds the cut points; the rest is the stream. Whatever
// arrives, every reply taken is within its limit, the table of kept answers
// stays bounded, and (below the unframed limit, where cuts cannot matter)
// the answers kept do not depend on how the stream was cut. Each reply is
// also read as an encrypted-search redirect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sockfilter/core/connect_decision.h"
#include "sockfilter/core/reply_reader.h"

using sockfilter::ReplyReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  ReplyReader whole;
  whole.Feed(stream);
  ReplyReader cut;
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 64;
    cut.Feed(stream.substr(at, length));
    at += length;
  }
  if (whole.PendingCount() > ReplyReader::kMaxPending || cut.PendingCount() > ReplyReader::kMaxPending) std::abort();
  if (stream.size() < ReplyReader::kMaxUnframedBytes && whole.PendingCount() != cut.PendingCount()) std::abort();

  // Every id the stream could name at the end of an answer.
  for (std::size_t end = stream.find("~~!"); end != std::string_view::npos; end = stream.find("~~!", end + 1)) {
    const std::size_t bang = stream.rfind('!', end == 0 ? 0 : end - 1);
    if (bang == std::string_view::npos || bang >= end) continue;
    std::uint32_t id = 0;
    bool digits = end > bang + 1 && end - bang - 1 <= 10;
    for (std::size_t i = bang + 1; digits && i < end; ++i) {
      if (stream[i] < '0' || stream[i] > '9') digits = false;
      id = id * 10 + static_cast<std::uint32_t>(stream[i] - '0');
    }
    if (!digits) continue;
    const auto a = whole.Take(id);
    const auto b = cut.Take(id);
    if (a && a->size() > ReplyReader::kMaxReplyChars) std::abort();
    if (b && b->size() > ReplyReader::kMaxReplyChars) std::abort();
    if (stream.size() < ReplyReader::kMaxUnframedBytes && a != b) std::abort();
    if (a) {
      sockfilter::Destination destination = sockfilter::Destination::Ipv4(192, 0, 2, 1, 443);
      sockfilter::ParseIpv4Text(*a, destination);
    }
  }
  return 0;
}
