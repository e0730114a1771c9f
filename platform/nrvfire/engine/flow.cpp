#include "platform/nrvfire/engine/flow.h"

namespace platform::nrvfire {

void ConnectionTable::Add(std::shared_ptr<Flow> flow) {
  std::lock_guard lock(mutex_);
  const FlowId id = flow->id;
  flows_[id] = std::move(flow);
}

std::shared_ptr<Flow> ConnectionTable::Find(FlowId id) const {
  std::lock_guard lock(mutex_);
  const auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second;
}

std::shared_ptr<Flow> ConnectionTable::Remove(FlowId id) {
  std::lock_guard lock(mutex_);
  const auto it = flows_.find(id);
  if (it == flows_.end()) return nullptr;
  auto flow = std::move(it->second);
  flows_.erase(it);
  return flow;
}

std::vector<std::shared_ptr<Flow>> ConnectionTable::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Flow>> all;
  for (auto& entry : flows_) all.push_back(std::move(entry.second));
  flows_.clear();
  return all;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

}  // namespace platform::nrvfire
