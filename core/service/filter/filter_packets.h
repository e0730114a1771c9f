// CPacketRules: the client's packet rules and protocol monitoring. Data
// that matches one of the client's packet rules is blocked when the client
// confirms it; data of a protocol the client watches goes to the client's
// monitor, whose answers decide what happens to the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/content/monitor_requests.h"
#include "core/service/content/packet_rule.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/decision.h"
#include "core/service/filter/decision_road.h"
#include "core/service/filter/filter_context.h"

namespace core::service {

class CPacketRules {
 public:
  CPacketRules() = default;
  CPacketRules(const CPacketRules&) = delete;
  CPacketRules& operator=(const CPacketRules&) = delete;

  // True (the record says block and reset) when a packet rule of the
  // decision's lists matches the data and the client confirms it.
  Decision<bool> Match(FilterContext& context, CConnectionRecord& record, const CStreamBuffer& data,
                       DecisionRoad& road);
  // The chunk's verdict when the data went to the client's protocol
  // monitor (NetAction_Continue: the record's action decides, as for a
  // connection monitored before); nullopt when it did not. The monitor's
  // watch requests go to the context's watch list.
  Decision<std::optional<NetAction>> Monitor(FilterContext& context, CConnectionRecord& record, bool inbound,
                                             const CStreamBuffer& data, DecisionRoad& road);

 private:
  static void ProcessMonitorRequests(FilterContext& context, CConnectionRecord& record, std::string_view answer);
  static void ApplyWatchRequest(FilterContext& context, CConnectionRecord& record, const MonitorRequest& request);
  static void StopWatching(FilterContext& context, CConnectionRecord& record, std::int32_t what);
};

}  // namespace core::service
