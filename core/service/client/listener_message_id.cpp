#include "core/service/client/listener_message_id.h"

#include "common/sync/request_id.h"

namespace core::service {
namespace {

// The generator serialises its draws and its reset itself.
common::sync::RequestIdGenerator g_generator;

}  // namespace

std::uint32_t NextListenerMessageId() {
  return static_cast<std::uint32_t>(g_generator.Next());
}

void ResetListenerMessageIdsForTesting() {
  g_generator.Reset();
}

}  // namespace core::service
