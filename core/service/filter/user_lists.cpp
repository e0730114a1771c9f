// The user's lists: the refresh that fetches a new generation and publishes
// it, and the first refresh of a filter.
#include "core/service/filter/user_lists.h"

#include <array>
#include <cstddef>
#include <utility>

#include "core/service/client/my_client_interface.h"
#include "core/service/filter/filter_features.h"
#include "core/service/filter/filter_log.h"
#include "core/service/filter/filter_seams.h"
#include "platform/base/thread_own_reference.h"

namespace core::service {
namespace {

// Serials of published generations, unique in the process (0: none).
std::atomic<std::uint64_t> g_nextSerial{1};

// A thread's references to the generations it read lately, each its own
// (platform::ThreadOwnReference): taking and dropping one counts on a line
// of this thread's, not on the generation's, which every thread shares.
struct ThreadGeneration {
  std::uint64_t serial = 0;
  std::shared_ptr<const FilterLists> lists;
};
constexpr std::size_t kThreadGenerations = 4;
thread_local std::array<ThreadGeneration, kThreadGenerations> t_generations;
thread_local std::size_t t_nextReplaced = 0;

}  // namespace

CUserLists::CUserLists(CMyClientInterface& client, const std::atomic<std::uint64_t>& features,
                       IFilterMailProxy* mailProxy, IConnectionControl* connections)
    : m_client(client),
      m_features(features),
      m_mailProxy(mailProxy),
      m_connections(connections),
      m_lists(std::make_shared<const FilterLists>()),
      m_serial(g_nextSerial.fetch_add(1)) {}

std::shared_ptr<const FilterLists> CUserLists::Current() const {
  const std::uint64_t serial = m_serial.load(std::memory_order_acquire);
  for (const ThreadGeneration& kept : t_generations) {
    if (kept.serial == serial) return kept.lists;
  }
  // Loaded after the serial, so at least the generation it names (a refresh
  // stores the generation first).
  ThreadGeneration& slot = t_generations[t_nextReplaced];
  t_nextReplaced = (t_nextReplaced + 1) % kThreadGenerations;
  slot.lists = platform::ThreadOwnReference(m_lists.load());
  slot.serial = serial;
  return slot.lists;
}

void CUserLists::Publish(std::shared_ptr<const FilterLists> next) {
  m_lists.store(std::move(next));
  m_serial.store(g_nextSerial.fetch_add(1), std::memory_order_release);
}

bool CUserLists::RefreshUserData() {
  if (LoginPromptWaiting()) return false;
  std::lock_guard refreshing(m_refreshLock);
  DecisionLogScope logScope;
  FilterLog(L"Refreshing user data");
  m_refreshed.store(true);

  auto next = std::make_shared<FilterLists>(*Current());
  ++next->generation;
  if (!m_packetListsLoaded.exchange(true)) {
    FetchPacketList("packetrules", next->packetRules);
    FetchPacketList("packetwatch", next->packetWatch);
  }
  if (!FlagSet(FilterFeature_KeywordLists)) FetchKeywordLists(*next);
  FetchSearchTerms(*next);
  Publish(std::move(next));

  if (!FlagSet(FilterFeature_MailProxy) && m_mailProxy != nullptr) {
    m_mailProxy->ShutdownAllSockets();
    if (m_client.IsEmailFilteringOn()) m_mailProxy->InitializeProxy(m_client);
  }
  // The next decision asks the client again.
  m_client.SetClientState(ClientState_Unknown);
  if (m_connections != nullptr) m_connections->RemoveWhitelisted();
  return true;
}

bool CUserLists::RefreshIfNeverRefreshed(bool mayWait) {
  if (m_refreshed.load()) return true;
  if (!mayWait) return m_firstRefreshClaimed.load();
  if (m_firstRefreshClaimed.exchange(true)) return true;
  // Refused while a login prompt waits: the next decision tries again.
  if (!RefreshUserData()) m_firstRefreshClaimed.store(false);
  return true;
}

void CUserLists::FetchPacketList(std::string_view name, std::shared_ptr<const PacketRuleList>& list) {
  if (FlagSet(FilterFeature_PacketRules)) return;
  list = std::make_shared<const PacketRuleList>();
  std::string answer;
  if (m_client.FetchList(name, answer)) list = std::make_shared<const PacketRuleList>(ParsePacketRuleList(answer));
}

void CUserLists::FetchKeywordLists(FilterLists& lists) {
  auto keywords = std::make_shared<CKeywordSearch>();
  keywords->FetchLists(m_client);
  lists.keywords = std::move(keywords);
}

void CUserLists::FetchSearchTerms(FilterLists& lists) {
  auto terms = std::make_shared<SearchTermList>();
  terms->Fetch(m_client);
  lists.searchTerms = std::move(terms);
}

}  // namespace core::service
