#include "platform/nrvfire/engine/flow.h"

namespace platform::nrvfire {

void ConnectionTable::Add(std::shared_ptr<Flow> flow) {
  Shard& shard = ShardOf(flow->id);
  std::lock_guard lock(shard.mutex);
  const FlowId id = flow->id;
  shard.flows[id] = std::move(flow);
}

std::shared_ptr<Flow> ConnectionTable::Find(FlowId id) const {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.flows.find(id);
  return it == shard.flows.end() ? nullptr : it->second;
}

std::shared_ptr<Flow> ConnectionTable::Remove(FlowId id) {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.flows.find(id);
  if (it == shard.flows.end()) return nullptr;
  auto flow = std::move(it->second);
  shard.flows.erase(it);
  return flow;
}

std::vector<std::shared_ptr<Flow>> ConnectionTable::TakeAll() {
  std::vector<std::shared_ptr<Flow>> all;
  for (Shard& shard : m_shards) {
    std::lock_guard lock(shard.mutex);
    for (auto& entry : shard.flows) all.push_back(std::move(entry.second));
    shard.flows.clear();
  }
  return all;
}

std::size_t ConnectionTable::size() const {
  std::size_t count = 0;
  for (const Shard& shard : m_shards) {
    std::lock_guard lock(shard.mutex);
    count += shard.flows.size();
  }
  return count;
}

}  // namespace platform::nrvfire
