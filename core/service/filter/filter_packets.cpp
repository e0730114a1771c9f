// The filter's packet rules and protocol monitoring: data that matches one
// of the client's packet rules is blocked when the client confirms it, and
// data of a protocol the client watches goes to the client's monitor, whose
// answers decide what happens to the connection.
#include "core/service/filter/filter_packets.h"

#include <limits>
#include <span>
#include <string>

#include "common/text/conversions.h"
#include "core/service/content/decimal_reader.h"
#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_log.h"

namespace core::service {
namespace {

constexpr std::string_view kProtocolItem = "protocol";
constexpr std::string_view kNoClientReason = "norapp";

std::span<const std::uint8_t> Bytes(const CStreamBuffer& data) {
  return {data.data(), static_cast<std::size_t>(data.length())};
}

void LogStreamAndConnection(const CConnectionRecord& record, const CStreamBuffer& data) {
  FilterLogLazy([&] { return L"MonitorConnection: STREAM:" + common::text::AnsiToWide(data.GetPrintableText()); });
  FilterLogLazy([&] { return L"MonitorConnection: CONNECTION:" + record.Dump(); });
}

// The protocol type kept as the record's reason; 0 when it is no number.
std::int32_t ReasonAsNumber(const std::string& reason) {
  DecimalReader reader(reason);
  std::int64_t value = 0;
  return reader.NextInRange(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), value) ? static_cast<std::int32_t>(value) : 0;
}

}  // namespace

Decision<bool> CPacketRules::Match(FilterContext& context, CConnectionRecord& record, const CStreamBuffer& data,
                                   DecisionRoad& road) {
  const PacketRuleList& rules = *context.Lists().packetRules;
  const auto bytes = Bytes(data);
  std::size_t i = FindMatchingRule(rules, bytes);
  if (i >= rules.size()) co_return false;
  // A matching rule is confirmed by the client, waited for.
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return true;
  for (; i < rules.size(); i = FindMatchingRule(rules, bytes, i + 1)) {
    const std::int32_t id = rules[i].ruleId;
    if (context.Client().ShouldBlockProtocol(id)) {
      record.SetMonitoredAction(NetAction_BlockAndReset, CR_PacketFilter, kProtocolItem, std::to_string(id));
      co_return true;
    }
  }
  co_return false;
}

Decision<std::optional<NetAction>> CPacketRules::Monitor(FilterContext& context, CConnectionRecord& record,
                                                         bool inbound, const CStreamBuffer& data,
                                                         DecisionRoad& road) {
  const PacketRuleList& watches = *context.Lists().packetWatch;
  std::size_t i = record.m_monitored ? watches.size() : FindMatchingRule(watches, Bytes(data));
  if (!record.m_monitored && i >= watches.size()) co_return std::nullopt;
  // The monitor's questions are waited for, off the loop: the chunk's
  // memory may be lent only for the engine's callback, so the rest reads a
  // copy of its own.
  const CStreamBuffer kept(std::string(data.GetText()));
  const bool offLoop = co_await road.MoveOffLoop();
  if (!offLoop) co_return NetAction_BlockAndReset;
  const auto bytes = Bytes(kept);
  CMyClientInterface& client = context.Client();
  const LONGLONG connection = static_cast<LONGLONG>(record.m_id);
  std::string requests;
  if (record.m_monitored) {
    LogStreamAndConnection(record, kept);
    const std::int32_t type = ReasonAsNumber(record.Reason());
    if (!client.SendMonitorData(connection, inbound, type, bytes, requests)) co_return NetAction_BlockAndReset;
    if (!requests.empty()) ProcessMonitorRequests(context, record, requests);
    co_return NetAction_Continue;
  }

  const PacketRule* selected = nullptr;
  for (; i < watches.size(); i = FindMatchingRule(watches, bytes, i + 1)) {
    FilterLogLazy([&] { return L"Detected Protocol type=" + std::to_wstring(watches[i].ruleId); });
    LogStreamAndConnection(record, kept);
    if (client.ShouldMonitorProtocol(watches[i].ruleId)) {
      selected = &watches[i];
      break;
    }
  }
  if (selected == nullptr) co_return std::nullopt;

  if (client.SendMonitorData(connection, inbound, selected->ruleId, bytes, requests)) {
    if (!requests.empty()) ProcessMonitorRequests(context, record, requests);
    // The connection's own decision, taken after the client's requests, is
    // the one that stands.
    record.SetMonitoredAction(NetAction_Allow, CR_PacketFilter, kProtocolItem, std::to_string(selected->ruleId));
    co_return NetAction_Allow;
  }
  record.SetMonitoredAction(NetAction_BlockAndReset, CR_ProtocolNotLoggedIn, kProtocolItem, kNoClientReason);
  co_return NetAction_BlockAndReset;
}

void CPacketRules::ProcessMonitorRequests(FilterContext& context, CConnectionRecord& record,
                                          std::string_view answer) {
  for (const MonitorRequest& request : ParseMonitorRequests(answer)) {
    switch (request.kind) {
      case MonitorRequest_Watch:
        ApplyWatchRequest(context, record, request);
        break;
      case MonitorRequest_StopWatch:
        StopWatching(context, record, request.a);
        break;
      case MonitorRequest_Block:
        record.SetMonitoredAction(NetAction_BlockAndReset, CR_ProtocolNotLoggedIn, kProtocolItem, kNoClientReason);
        break;
      default:
        break;
    }
  }
}

void CPacketRules::ApplyWatchRequest(FilterContext& context, CConnectionRecord& record,
                                     const MonitorRequest& request) {
  switch (request.a) {
    case 0:
    case 1:
      // The connection is monitored from now on, as the protocol the text
      // names.
      record.SetMonitoredAction(NetAction_None, CR_PacketFilter, kProtocolItem,
                                 common::text::WideToAnsi(request.text));
      break;
    case 2:
      context.Watches().Add(WatchEntry{request.b, request.c, request.d, request.text});
      break;
    default:
      break;
  }
}

void CPacketRules::StopWatching(FilterContext& context, CConnectionRecord& record, std::int32_t what) {
  switch (what) {
    case 0:
    case 1:
      record.m_monitored = false;
      break;
    case 2:
      context.Watches().Clear();
      break;
    default:
      break;
  }
}

}  // namespace core::service
