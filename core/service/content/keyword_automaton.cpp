#include "core/service/content/keyword_automaton.h"

#include <algorithm>
#include <utility>

namespace core::service {
namespace {

constexpr std::size_t kRootTable = 256;

wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

KeywordAutomaton::KeywordAutomaton(const std::vector<std::wstring>& patterns, Direction direction)
    : m_direction(direction) {
  // The trie, with unsorted child lists while it grows.
  std::vector<std::vector<Edge>> children(1);
  std::vector<Node> nodes(1);
  m_patternNode.assign(patterns.size(), -1);
  for (std::size_t id = 0; id < patterns.size(); ++id) {
    const std::wstring& pattern = patterns[id];
    if (pattern.empty()) continue;
    std::int32_t node = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const wchar_t c = direction == Direction::Forward ? pattern[i] : pattern[pattern.size() - 1 - i];
      std::int32_t next = -1;
      for (const Edge& edge : children[static_cast<std::size_t>(node)]) {
        if (edge.c == c) {
          next = edge.to;
          break;
        }
      }
      if (next < 0) {
        next = static_cast<std::int32_t>(nodes.size());
        Node created;
        created.depth = nodes[static_cast<std::size_t>(node)].depth + 1;
        nodes.push_back(created);
        children.emplace_back();
        children[static_cast<std::size_t>(node)].push_back(Edge{c, next});
      }
      node = next;
    }
    Node& end = nodes[static_cast<std::size_t>(node)];
    if (end.slot < 0) end.slot = static_cast<std::int32_t>(m_slotCount++);
    m_patternNode[id] = node;
  }

  // Flattened, sorted edges.
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    auto& list = children[n];
    std::sort(list.begin(), list.end(), [](const Edge& x, const Edge& y) { return x.c < y.c; });
    nodes[n].edgeBegin = static_cast<std::uint32_t>(m_edges.size());
    nodes[n].edgeCount = static_cast<std::uint32_t>(list.size());
    m_edges.insert(m_edges.end(), list.begin(), list.end());
    std::vector<Edge>().swap(list);
  }
  m_nodes = std::move(nodes);
  m_rootNext.assign(kRootTable, 0);
  for (std::uint32_t e = 0; e < m_nodes[0].edgeCount; ++e) {
    const Edge& edge = m_edges[m_nodes[0].edgeBegin + e];
    if (static_cast<std::size_t>(edge.c) < kRootTable) m_rootNext[static_cast<std::size_t>(edge.c)] = edge.to;
  }

  // Fail and output links, breadth first.
  std::vector<std::int32_t> queue;
  queue.reserve(m_nodes.size());
  for (std::uint32_t e = 0; e < m_nodes[0].edgeCount; ++e) {
    const std::int32_t child = m_edges[m_nodes[0].edgeBegin + e].to;
    m_nodes[static_cast<std::size_t>(child)].fail = 0;
    queue.push_back(child);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int32_t node = queue[head];
    const Node& current = m_nodes[static_cast<std::size_t>(node)];
    for (std::uint32_t e = 0; e < current.edgeCount; ++e) {
      const Edge edge = m_edges[current.edgeBegin + e];
      const std::int32_t fail = Step(current.fail, edge.c);
      Node& child = m_nodes[static_cast<std::size_t>(edge.to)];
      child.fail = fail;
      const Node& failNode = m_nodes[static_cast<std::size_t>(fail)];
      child.outputLink = failNode.slot >= 0 ? fail : failNode.outputLink;
      queue.push_back(edge.to);
    }
  }
}

std::int32_t KeywordAutomaton::Child(std::int32_t node, wchar_t c) const {
  const Node& n = m_nodes[static_cast<std::size_t>(node)];
  const Edge* begin = m_edges.data() + n.edgeBegin;
  const Edge* end = begin + n.edgeCount;
  if (n.edgeCount <= 8) {
    for (const Edge* e = begin; e != end; ++e) {
      if (e->c == c) return e->to;
    }
    return -1;
  }
  const Edge* found = std::lower_bound(begin, end, c, [](const Edge& e, wchar_t value) { return e.c < value; });
  return (found != end && found->c == c) ? found->to : -1;
}

std::int32_t KeywordAutomaton::Step(std::int32_t node, wchar_t c) const {
  for (;;) {
    if (node == 0) {
      if (static_cast<std::size_t>(c) < kRootTable && !m_rootNext.empty()) return m_rootNext[static_cast<std::size_t>(c)];
      const std::int32_t child = Child(0, c);
      return child >= 0 ? child : 0;
    }
    const std::int32_t child = Child(node, c);
    if (child >= 0) return child;
    node = m_nodes[static_cast<std::size_t>(node)].fail;
  }
}

void KeywordAutomaton::Scan(std::wstring_view text, std::vector<std::size_t>& positions) const {
  positions.assign(m_patternNode.size(), kNone);
  if (m_slotCount == 0) return;
  // Per slot: where the text was when its pattern was first seen.
  std::vector<std::size_t> seenAt(m_slotCount, kNone);
  std::size_t unseen = m_slotCount;
  std::int32_t state = 0;
  const std::size_t n = text.size();
  for (std::size_t step = 0; step < n && unseen > 0; ++step) {
    const std::size_t index = m_direction == Direction::Forward ? step : n - 1 - step;
    state = Step(state, Fold(text[index]));
    const Node& here = m_nodes[static_cast<std::size_t>(state)];
    std::int32_t node = here.slot >= 0 ? state : here.outputLink;
    while (node >= 0) {
      const Node& out = m_nodes[static_cast<std::size_t>(node)];
      std::size_t& seen = seenAt[static_cast<std::size_t>(out.slot)];
      // Everything further down this chain was recorded with it.
      if (seen != kNone) break;
      seen = index;
      --unseen;
      node = out.outputLink;
    }
  }
  for (std::size_t id = 0; id < m_patternNode.size(); ++id) {
    const std::int32_t node = m_patternNode[id];
    if (node < 0) continue;
    const Node& end = m_nodes[static_cast<std::size_t>(node)];
    const std::size_t seen = seenAt[static_cast<std::size_t>(end.slot)];
    if (seen == kNone) continue;
    // Forward: seen is the pattern's last character; backward: its first.
    positions[id] = m_direction == Direction::Forward ? seen + 1 - end.depth : seen;
  }
}

}  // namespace core::service
