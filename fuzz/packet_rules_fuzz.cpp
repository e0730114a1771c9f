// The client's packet-rule and packet-watch lists and its monitor answers,
// which the root service reads from a less trusted user process: the input
// is the list text; every rule read from it is then matched against the
// input's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/service/content/monitor_requests.h"
#include "core/service/content/packet_rule.h"

using namespace core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  const PacketRuleList rules = ParsePacketRuleList(text);
  // Every pattern byte takes at least one character of the text.
  std::size_t patternBytes = 0;
  for (const PacketRule& rule : rules) {
    patternBytes += rule.pattern.size();
    if (!rule.fixed && rule.offset != 0) std::abort();
    (void)rule.Matches(bytes);
    (void)rule.Matches(bytes.first(size / 2));
  }
  if (patternBytes > size) std::abort();
  for (std::size_t i = FindMatchingRule(rules, bytes); i < rules.size(); i = FindMatchingRule(rules, bytes, i + 1)) {
    if (!rules[i].Matches(bytes)) std::abort();
  }

  const auto requests = ParseMonitorRequests(text);
  if (requests.size() > size / 10 + 1) std::abort();  // five numbers each, at least "0 " apiece
  return 0;
}
