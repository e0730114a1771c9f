// The deadlines an event loop keeps for its entries, earliest first, and the
// one way an entry's deadline moves. A kept connection's deadline moves with
// each exchange on it, so the entry's node moves along rather than being
// freed and made again.
#pragma once

#include <chrono>
#include <set>
#include <utility>

namespace platform {

template <typename Id>
using DeadlineSet = std::set<std::pair<std::chrono::steady_clock::time_point, Id>>;

// Moves `id`'s entry from `from` to `to`; time_point::max() stands for no
// entry on either side.
template <typename Id>
void MoveDeadline(DeadlineSet<Id>& deadlines, Id id, std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
  if (from == to) return;
  const auto none = std::chrono::steady_clock::time_point::max();
  if (from != none && to != none) {
    if (auto node = deadlines.extract({from, id})) {
      node.value().first = to;
      deadlines.insert(std::move(node));
      return;
    }
  }
  if (from != none) deadlines.erase({from, id});
  if (to != none) deadlines.emplace(to, id);
}

}  // namespace platform
