// The filter as a whole: construction and end, and its decisions, each made
// with a context of its own and composed of the filter's parts.
#include "core/service/filter/filter.h"

#include <utility>

#include "core/service/filter/filter_log.h"

namespace core::service {

CFilter::CFilter(std::wstring_view userSid) : CFilter(userSid, FilterParts{}) {}

CFilter::CFilter(std::wstring_view userSid, FilterParts parts)
    : m_userSid(userSid),
      m_settings(parts.settings ? std::move(*parts.settings) : FilterSettings::FromSystem()),
      m_client(parts.client ? std::move(parts.client) : std::make_unique<CMyClientInterface>(userSid)),
      m_sites(parts.sites ? std::move(parts.sites) : std::make_unique<SSLSiteIdentity>()),
      m_mailProxy(std::move(parts.mailProxy)),
      m_connections(std::move(parts.connections)),
      m_answers(*m_client, "http://" + m_settings.deniedHost),
      m_lists(*m_client, m_featureFlags, m_mailProxy.get(), m_connections.get()),
      m_resources{*m_client,  *m_sites,        m_settings,        m_answers,          m_lists,
                  m_watches,  m_featureFlags,  m_mailProxy.get(), m_connections.get()} {}

CFilter::~CFilter() {
  if ((FeatureFlags() & FilterFeature_MailProxy) == 0 && m_mailProxy) m_mailProxy->ShutdownAllSockets();
  // Queued questions are dropped and the one in progress is cancelled, so a
  // client that does not answer cannot hold the service's stop.
  m_client->Stop();
  // A decision waiting for a certificate goes on with the address (and a
  // stopped client) and ends while the filter's parts are still there.
  m_sites->Stop();
  m_sites->ClearCache();
}

// ---- decisions -----------------------------------------------------------------

Decision<NetAction> CFilter::Connect(CConnectionRecord& record, bool outbound, DecisionRoad& road) {
  FilterContext context(m_resources);
  // (No co_await inside ?:, which GCC 12 gets wrong.)
  NetAction gate = NetAction_Continue;
  if (outbound) {
    gate = co_await m_loginGate.OnConnectOutbound(context, record, road);
  } else {
    gate = co_await m_loginGate.OnConnectInbound(context, record, road);
  }
  if (gate == NetAction_Continue) {
    co_return co_await m_connectRules.ShouldBlockConnection(context, record, outbound, road);
  }
  if (!outbound) co_return NetAction_Allow;
  FilterLog(L"CFilter::ConnectOutbound NetAction Continue");
  co_return gate;
}

Decision<NetAction> CFilter::DecideOutbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road) {
  return m_requests.InspectOutbound(FilterContext(m_resources), record, data, road);
}

Decision<NetAction> CFilter::DecideInbound(CConnectionRecord& record, const CStreamBuffer& data, DecisionRoad& road) {
  return m_requests.InspectInbound(FilterContext(m_resources), record, data, road);
}

Decision<NetAction> CFilter::DecideTlsHello(CConnectionRecord& record, const CStreamBuffer& hello,
                                            DecisionRoad& road) {
  return m_requests.InspectTlsHello(FilterContext(m_resources), record, hello, road);
}

NetAction CFilter::ConnectOutbound(CConnectionRecord& record) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(Connect(record, true, road));
}

NetAction CFilter::ConnectInbound(CConnectionRecord& record) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(Connect(record, false, road));
}

NetAction CFilter::InspectOutbound(CConnectionRecord& record, const CStreamBuffer& data) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(DecideOutbound(record, data, road));
}

NetAction CFilter::InspectInbound(CConnectionRecord& record, const CStreamBuffer& data) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(DecideInbound(record, data, road));
}

NetAction CFilter::InspectTlsHello(CConnectionRecord& record, const CStreamBuffer& hello) {
  const DecisionLogScope logScope;
  DecisionRoad road;
  return RunWaited(DecideTlsHello(record, hello, road));
}

NetAction CFilter::ShouldRedirectConnection(CConnectionRecord& record) {
  const DecisionLogScope logScope;
  FilterContext context(m_resources);
  return m_connectRules.ShouldRedirectConnection(context, record);
}

bool CFilter::InboundNeedsEveryByte(const CConnectionRecord& record) const {
  FilterContext context(m_resources);
  return m_requests.InboundNeedsEveryByte(context, record);
}

}  // namespace core::service
