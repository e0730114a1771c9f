// CPacketRules: the client's packet rules and protocol monitoring. Data
// that matches one of the client's packet rules is blocked when the client
// confirms it; data of a protocol the client watches goes to the client's
// monitor, whose answers decide what happens to the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/content/monitor_requests.h"
#include "core/service/content/packet_rule.h"
#include "core/service/filter/filter_lists.h"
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
  bool Match(CConnectionRecord& record, const FilterLists& lists, const CStreamBuffer& data);
  // True when the data went to the client's protocol monitor; `result` is
  // then the chunk's verdict.
  bool Monitor(CConnectionRecord& record, bool inbound, const CStreamBuffer& data, NetAction& result);

  // Whether Match or Monitor (as far as switched on) would ask the client
  // about `data`.
  bool WouldAsk(const CConnectionRecord& record, const FilterLists& lists, const CStreamBuffer& data) const;
  // Whether Monitor (switched on) would ask about inbound `data`.
  bool MonitorWouldAsk(const CConnectionRecord& record, const FilterLists& lists, const CStreamBuffer& data) const;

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
