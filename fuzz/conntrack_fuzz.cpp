// What the relay reads from connection tracking to find a program whose
// source port NAT changed: the kernel's ctnetlink answer and the text of
// /proc/net/nf_conntrack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/netfilter/conntrack.h"

using namespace platform::netfilter;

namespace {
void Check(const std::optional<ConntrackTuple>& tuple) {
  if (!tuple) return;
  if (tuple->source.family != tuple->destination.family) std::abort();
  if (!tuple->source.is_v4() && !tuple->source.is_v6()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(ParseConntrackMessage(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(FindOriginalInConntrackTable(text, Endpoint::Loopback4(4000), Endpoint::Loopback4(40001)));
  Check(FindOriginalInConntrackTable(text, Endpoint::Loopback6(4000), Endpoint::Loopback6(40001)));
  return 0;
}
