// CUserLists: the lists in force for one user's filter, and their refresh.
// A refresh fetches a new generation from the user's client and publishes
// it whole (FilterLists); a decision takes the generation in force when it
// first reads the lists (FilterContext) and keeps it to its end. The first
// refresh of a filter runs on the first decision that finds the user
// logged in; a refresh keeps off while a login prompt waits, since it would
// reset the client state that the login is about to change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/service/filter/filter_lists.h"

namespace core::service {

class CMyClientInterface;
class IConnectionControl;
class IFilterMailProxy;

class CUserLists {
 public:
  // Every argument outlives the lists. `features` is the filter's feature
  // flags word (FilterFeature); `mailProxy` and `connections` may be null.
  CUserLists(CMyClientInterface& client, const std::atomic<std::uint64_t>& features, IFilterMailProxy* mailProxy,
             IConnectionControl* connections);
  CUserLists(const CUserLists&) = delete;
  CUserLists& operator=(const CUserLists&) = delete;

  // The generation in force (never null). Each thread keeps its own
  // reference to the generations it read lately, so that a decision takes
  // one without writing a line that every thread's decisions write.
  std::shared_ptr<const FilterLists> Current() const;

  // Reloads the user's lists from the client, restarts the mail proxy and
  // resets the client-state caches. Does nothing (false) while a login
  // prompt waits for the client.
  bool RefreshUserData();
  bool IsRefreshed() const { return m_refreshed.load(); }
  // The first refresh: of several decisions at once, one refreshes. True
  // once it ran or another decision claimed it; false, with nothing done,
  // when it falls to a caller that must not wait (`mayWait` false).
  bool RefreshIfNeverRefreshed(bool mayWait);

  // Held while a login prompt waits for the client: refreshes keep off until
  // the last hold of several connections waiting for one login ends.
  class LoginPromptHold {
   public:
    explicit LoginPromptHold(CUserLists& lists) : m_lists(lists) { ++m_lists.m_loginPromptsWaiting; }
    ~LoginPromptHold() { --m_lists.m_loginPromptsWaiting; }
    LoginPromptHold(const LoginPromptHold&) = delete;
    LoginPromptHold& operator=(const LoginPromptHold&) = delete;

   private:
    CUserLists& m_lists;
  };
  bool LoginPromptWaiting() const { return m_loginPromptsWaiting.load() > 0; }

 private:
  bool FlagSet(std::uint64_t bit) const { return (m_features.load() & bit) != 0; }
  // The packet list `name` ("packetrules", "packetwatch"); left as it is
  // while packet rules are switched off.
  void FetchPacketList(std::string_view name, std::shared_ptr<const PacketRuleList>& list);
  void FetchKeywordLists(FilterLists& lists);
  void FetchSearchTerms(FilterLists& lists);

  CMyClientInterface& m_client;
  const std::atomic<std::uint64_t>& m_features;
  IFilterMailProxy* const m_mailProxy;
  IConnectionControl* const m_connections;

  std::atomic<bool> m_refreshed{false};
  std::atomic<bool> m_firstRefreshClaimed{false};
  std::atomic<bool> m_packetListsLoaded{false};
  std::atomic<int> m_loginPromptsWaiting{0};

  std::mutex m_refreshLock;  // one refresh at a time; never held by a decision
  // Stores `next` as the generation in force, with a new serial.
  void Publish(std::shared_ptr<const FilterLists> next);

  // Read on a thread's first look at a generation, replaced by a refresh:
  // an atomic pointer rather than a mutex that decisions would take.
  std::atomic<std::shared_ptr<const FilterLists>> m_lists;
  // The serial of the generation in m_lists, stored after it; no two
  // generations of any user's lists share one. A decision reads only this
  // word while its thread holds that generation already.
  std::atomic<std::uint64_t> m_serial{0};
};

}  // namespace core::service
