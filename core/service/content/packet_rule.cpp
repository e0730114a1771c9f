#include "core/service/content/packet_rule.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/service/content/decimal_reader.h"

namespace core::service {

bool PacketRule::Matches(std::span<const std::uint8_t> data) const {
  if (pattern.empty()) return false;
  // 64-bit: offset + length of two 32-bit values cannot overflow.
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + pattern.size();
  if (data.size() < end) return false;
  if (fixed) return std::memcmp(data.data() + offset, pattern.data(), pattern.size()) == 0;
  return std::search(data.begin(), data.end(), pattern.begin(), pattern.end()) != data.end();
}

PacketRuleList ParsePacketRuleList(std::string_view text) {
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kUInt32Max = std::numeric_limits<std::uint32_t>::max();

  PacketRuleList rules;
  DecimalReader reader(StripReplyTrailer(text));
  std::int64_t count = 0;
  if (!reader.NextInRange(kInt32Min, kInt32Max, count)) return rules;
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t id = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    if (!reader.NextInRange(kInt32Min, kInt32Max, id) || !reader.NextInRange(0, kUInt32Max, offset) ||
        !reader.NextInRange(0, kUInt32Max, length)) {
      break;
    }
    PacketRule rule;
    rule.ruleId = static_cast<std::int32_t>(id);
    rule.fixed = length != 0;
    rule.offset = rule.fixed ? static_cast<std::uint32_t>(offset) : 0;
    if (!rule.fixed && !reader.NextInRange(0, kUInt32Max, length)) break;
    // Every byte takes at least two characters ("0 "), so a length beyond
    // half of what is left cannot be real; the bytes are read one by one
    // all the same, and the vector only grows with what is there.
    if (static_cast<std::uint64_t>(length) > reader.Remaining() / 2 + 1) break;
    rule.pattern.reserve(static_cast<std::size_t>(length));
    bool complete = true;
    for (std::int64_t b = 0; b < length; ++b) {
      std::int64_t value = 0;
      if (!reader.Next(value)) {
        complete = false;
        break;
      }
      rule.pattern.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFF));
    }
    if (!complete) break;
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::size_t FindMatchingRule(const PacketRuleList& rules, std::span<const std::uint8_t> data, std::size_t from) {
  for (std::size_t i = from; i < rules.size(); ++i) {
    if (rules[i].Matches(data)) return i;
  }
  return rules.size();
}

}  // namespace core::service
