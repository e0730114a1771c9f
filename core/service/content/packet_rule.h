// PacketRule: one byte pattern of the client's packet lists. The packet
// rules ("PX:packetrules") block a connection whose data matches one when
// the client confirms it; the packet watches ("PX:packetwatch") start the
// client's protocol monitoring. Both lists have the same text form:
//
//   N, then N times: rule id, offset, length; a length of 0 makes the rule
//   floating (found anywhere; its offset is 0) and the next number is its
//   length; then one number per pattern byte, of which the low 8 bits count.
//
// The numbers are decimal and separated by white space.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace core::service {

struct PacketRule {
  std::vector<std::uint8_t> pattern;  // empty: the rule never matches
  std::uint32_t offset = 0;           // where a fixed pattern must stand
  std::int32_t ruleId = 0;            // sent as "AF:"/"AM:" and recorded as the reason
  bool fixed = false;                 // false: the pattern may stand anywhere

  // True when the pattern stands in `data`: at the offset for a fixed
  // rule, at the lowest possible position for a floating one.
  bool Matches(std::span<const std::uint8_t> data) const;
};

using PacketRuleList = std::vector<PacketRule>;

// The rules of a list text, in the order written. The text comes from the
// client, which the core trusts less than itself: a count or length larger
// than the numbers present is not believed, reading stops at the first
// field that is no number or does not fit its type, and a rule whose
// pattern is cut short there is dropped. Nothing is allocated beyond what
// the text holds.
PacketRuleList ParsePacketRuleList(std::string_view text);

// The first rule, from `from` on, whose pattern stands in `data`; the
// list's size when none does.
std::size_t FindMatchingRule(const PacketRuleList& rules, std::span<const std::uint8_t> data, std::size_t from = 0);

}  // namespace core::service
