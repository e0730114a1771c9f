#include "core/service/filter/filter_seams.h"

#include <mutex>
#include <utility>

namespace core::service {
namespace {

std::mutex g_targetLock;
std::shared_ptr<IConnectionControl> g_target;

std::shared_ptr<IConnectionControl> CurrentTarget() {
  std::lock_guard guard(g_targetLock);
  return g_target;
}

class FirewallForwarder final : public IConnectionControl {
 public:
  void RemoveWhitelisted() override {
    if (auto target = CurrentTarget()) target->RemoveWhitelisted();
  }
  void BlockConnectionsByProcessId(std::uint64_t processId) override {
    if (auto target = CurrentTarget()) target->BlockConnectionsByProcessId(processId);
  }
};

}  // namespace

std::shared_ptr<IConnectionControl> FirewallConnectionControl() {
  static const auto forwarder = std::make_shared<FirewallForwarder>();
  return forwarder;
}

void SetFirewallConnectionTarget(std::shared_ptr<IConnectionControl> target) {
  std::shared_ptr<IConnectionControl> previous;
  {
    std::lock_guard guard(g_targetLock);
    previous = std::exchange(g_target, std::move(target));
  }
  // `previous` may hold the last reference to a stopped plug-in; it goes
  // here, outside the lock.
}

}  // namespace core::service
