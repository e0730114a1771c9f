#include "sockfilter/relay/helper_filter.h"

#include "sockfilter/core/user_lists.h"
#include "sockfilter/link/list_file.h"
#include "sockfilter/link/provider_settings.h"

namespace sockfilter {

HelperFilter::HelperFilter(ProcessFacts facts, UnixLinkTransport::Options link)
    : m_facts(std::move(facts)), m_transport(std::move(link)) {
  m_link = std::make_unique<ClientLink>(m_transport);
  ClientLink* client = m_link.get();
  m_lists = std::make_unique<ListsSource>([client] { return FetchUserLists(*client, &ReadListFile); },
                                          [this] { return m_transport.NowMs(); });
  MailRoute mail;
  mail.emailPrograms = [lists = m_lists.get()] {
    const std::shared_ptr<const UserLists> current = lists->Current();
    return current ? current->emailClients : std::vector<std::wstring>{};
  };
  mail.proxyPorts = [user = m_facts.userName] { return MailProxyPortsOf(user); };
  m_control = std::make_unique<ConnectionControl>(*m_link, m_facts, std::move(mail));
  ConnectionControl* control = m_control.get();
  m_decisions = std::make_unique<RequestDecisions>(
      *m_link, ReadDeniedPage(), [control] { return control->MediaPlayerRefused(); }, m_lists.get());
}

void HelperFilter::SetWatchFinder(PacketFilter::WatchOf finder) { m_watchFinder = std::move(finder); }

PacketFilter& HelperFilter::Packets() {
  std::lock_guard<std::mutex> lock(m_packetsMutex);
  if (m_packets == nullptr) {
    m_packets = std::make_unique<PacketFilter>(*m_link, [this](int fd) {
      return m_watchFinder ? m_watchFinder(fd) : nullptr;
    });
    m_packets->Load();
  }
  return *m_packets;
}

ConnectDecision HelperFilter::DecideConnect(const Destination& destination, SocketWatch& watch) {
  ConnectDecision decision = m_control->OnSocketConnect(destination, false);
  // The client's connection watches: refuse it, or stream its traffic.
  if (decision.verdict != ConnectVerdict::Refuse && Packets().CheckConnection(destination, watch)) {
    decision.verdict = ConnectVerdict::Refuse;
  }
  return decision;
}

std::string HelperFilter::WhyUnanswered() const {
  const std::string& error = m_transport.LastError();
  const std::string what = "the member's client did not answer or cannot be reached";
  return error.empty() ? what : what + " (" + error + ")";
}

void HelperFilter::RefreshUserData() {
  m_lists->Expire();
  m_lists->Current();
}

}  // namespace sockfilter
