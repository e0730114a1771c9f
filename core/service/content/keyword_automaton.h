// KeywordAutomaton: an Aho-Corasick automaton over a fixed set of wide
// patterns, built once per list snapshot, that finds in one pass over a
// text where each pattern first occurs (or, scanning backwards, last
// occurs). A pass costs time linear in the text plus the automaton's size,
// however many patterns there are and however often they occur: each
// pattern's position is recorded once, and the walk along the chain of
// shorter patterns ending at the same place stops at the first one already
// recorded.
//
// The text is read with A-Z folded to a-z (the filter's lists are compared
// against a lower-cased text); patterns are taken as they are, so a pattern
// holding a capital letter never occurs. An empty pattern never occurs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::service {

class KeywordAutomaton {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  enum class Direction { Forward, Backward };

  KeywordAutomaton() = default;
  // Pattern i of `patterns` gets id i. A Backward automaton finds last
  // occurrences.
  explicit KeywordAutomaton(const std::vector<std::wstring>& patterns, Direction direction = Direction::Forward);

  std::size_t PatternCount() const { return m_patternNode.size(); }

  // positions[i]: the start of pattern i's first occurrence (Forward) or last
  // occurrence (Backward) in `text`, or kNone. `positions` is resized to
  // PatternCount().
  void Scan(std::wstring_view text, std::vector<std::size_t>& positions) const;

 private:
  struct Node {
    std::uint32_t edgeBegin = 0;
    std::uint32_t edgeCount = 0;
    std::int32_t fail = 0;
    std::int32_t outputLink = -1;  // the nearest node on the fail chain that ends a pattern
    std::int32_t slot = -1;        // index of the recorded position when a pattern ends here
    std::uint32_t depth = 0;
  };
  struct Edge {
    wchar_t c;
    std::int32_t to;
  };

  std::int32_t Child(std::int32_t node, wchar_t c) const;
  std::int32_t Step(std::int32_t node, wchar_t c) const;

  Direction m_direction = Direction::Forward;
  std::vector<Node> m_nodes;
  std::vector<Edge> m_edges;             // per node, sorted by character
  std::vector<std::int32_t> m_rootNext;  // the root's moves for characters below 256
  std::vector<std::int32_t> m_patternNode;  // -1 for a pattern that never occurs
  std::size_t m_slotCount = 0;
};

}  // namespace core::service
