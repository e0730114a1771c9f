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
#include "core/service/filter/filter_part.h"

namespace core::service {


class CPacketRules : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // The list `name` ("packetrules", "packetwatch") from the client; left as
  // it is while packet rules are switched off.
  void FetchList(std::string_view name, std::shared_ptr<const PacketRuleList>& list);
  // True (the record says block and reset) when a packet rule matches the
  // data and the client confirms it.
  Decision<bool> Match(CConnectionRecord& record, const FilterLists& lists, const CStreamBuffer& data,
                       DecisionRoad& road);
  // The chunk's verdict when the data went to the client's protocol
  // monitor (NetAction_Continue: the record's action decides, as for a
  // connection monitored before); nullopt when it did not.
  Decision<std::optional<NetAction>> Monitor(CConnectionRecord& record, bool inbound, const FilterLists& lists,
                                             const CStreamBuffer& data, DecisionRoad& road);

  // What the client's protocol monitor asked the filter to keep.
  std::vector<WatchEntry> WatchEntries() const { return m_watchList.Entries(); }

 private:
  void ProcessMonitorRequests(CConnectionRecord& record, std::string_view answer);
  void ApplyWatchRequest(CConnectionRecord& record, const MonitorRequest& request);
  void StopWatching(CConnectionRecord& record, std::int32_t what);

  // Kept for the client's protocol monitor, which fills and empties it.
  WatchList m_watchList;
};

}  // namespace core::service
