#include "core/service/client/listener_message_id.h"

#include <mutex>

#include "common/sync/request_id.h"

namespace core::service {
namespace {

// The generator itself serialises its draws; this lock only keeps a reset
// from replacing it under a draw.
std::mutex g_lock;
common::sync::RequestIdGenerator g_generator;

}  // namespace

std::uint32_t NextListenerMessageId() {
  std::lock_guard guard(g_lock);
  return static_cast<std::uint32_t>(g_generator.Next());
}

void ResetListenerMessageIdsForTesting() {
  std::lock_guard guard(g_lock);
  g_generator = common::sync::RequestIdGenerator();
}

}  // namespace core::service
