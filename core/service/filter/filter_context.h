// FilterContext: what one decision of a user's filter reads, made by the
// filter once per decision and passed to the parts that make it up (the
// login gate, the connect rules, the request inspector, the packet rules,
// the POST collector), so that no part needs the filter itself:
// - the user's client, the certificate names, the settings;
// - the generation of the lists and the feature flags the decision checks:
//   taken together when the decision first reads either, then kept to its
//   end. A decision's first read comes after the login gate, whose first
//   refresh may bring the first lists; an answer that comes after a refresh
//   finishes the decision with what it was checked against;
// - where its answers are recorded (the denied, login and plain redirects
//   and their texts) and what the client's protocol monitor asks to keep;
// - the owner of the lists' refresh, for the gate's first refresh and the
//   mail redirect's;
// - the mail proxy and the firewall plug-in's connection list (either may
//   be absent).
//
// A context belongs to one decision, which runs on one thread at a time:
// it is not shared between threads. The decision's outermost frame holds
// it; the parts take it by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/service/content/monitor_requests.h"
#include "core/service/filter/filter_answers.h"
#include "core/service/filter/filter_features.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/filter_seams.h"
#include "core/service/filter/filter_settings.h"
#include "core/service/filter/user_lists.h"

namespace core::service {

class CMyClientInterface;
class SSLSiteIdentity;

// What a user's filter holds for the life of the filter and lends to each
// decision's context. Every member outlives the filter's decisions.
struct FilterResources {
  CMyClientInterface& client;
  SSLSiteIdentity& sites;
  const FilterSettings& settings;
  CFilterAnswers& answers;
  CUserLists& lists;
  WatchList& watches;
  const std::atomic<std::uint64_t>& features;
  IFilterMailProxy* mailProxy;     // null: none
  IConnectionControl* connections;  // null: none
};

class FilterContext {
 public:
  explicit FilterContext(const FilterResources& resources) : m_resources(&resources) {}

  CMyClientInterface& Client() const { return m_resources->client; }
  SSLSiteIdentity& Sites() const { return m_resources->sites; }
  const FilterSettings& Settings() const { return m_resources->settings; }
  CFilterAnswers& Answers() const { return m_resources->answers; }
  // "http://" and the denied-page host: below it are our own answer pages.
  const std::string& DeniedBaseUrl() const { return m_resources->answers.DeniedBaseUrl(); }
  WatchList& Watches() const { return m_resources->watches; }
  CUserLists& Refresh() const { return m_resources->lists; }
  IFilterMailProxy* MailProxy() const { return m_resources->mailProxy; }
  IConnectionControl* Connections() const { return m_resources->connections; }

  // The lists this decision checks against (taken on first read).
  const FilterLists& Lists() {
    TakeChecked();
    return *m_lists;
  }
  // True when `bit` of the flags this decision checks is set (for most
  // bits: the feature is switched off).
  bool FlagSet(std::uint64_t bit) {
    TakeChecked();
    return (m_features & bit) != 0;
  }

 private:
  void TakeChecked() {
    if (m_lists) return;
    m_lists = m_resources->lists.Current();
    m_features = m_resources->features.load();
  }

  const FilterResources* m_resources;
  std::shared_ptr<const FilterLists> m_lists;  // null until first read
  std::uint64_t m_features = 0;
};

}  // namespace core::service
