#include "client/settings/alert_settings.h"

#include "client/server/web_api_comms.h"
#include "client/settings/session_hooks.h"
#include "common/text/compare.h"

namespace client::settings {

using common::text::EqualsNoCase;

AlertSettings AlertSettings::Load(const common::fieldtext::PrefsText& prefs) {
  AlertSettings s;
  try {
    s.m_mask = prefs.GetMask64(L"|alertmask|");
  } catch (const common::fieldtext::PrefsValueError&) {
    s.m_mask = 0;
  }
  s.m_flag = prefs.GetBool(L"|alertflag|");
  s.m_sites = prefs.GetInt(L"|alertsites|");
  s.m_minutes = prefs.GetInt(L"|alertmin|");
  return s;
}

void AlertSettings::CheckAlert(const std::wstring& user, const std::wstring& site, std::uint64_t categories) const {
  if (!Counts(categories)) return;
  AlertTrackerList::Instance().UpdateUser(user, m_sites, m_minutes);
  AlertTrackerList::Instance().AddSite(user, site);
}

void AlertTracker::AddSite(const std::wstring& site) {
  for (const auto& entry : m_entries) {
    if (EqualsNoCase(entry.first, site)) return;
  }
  m_entries.emplace_back(site, HookClientClock());
}

bool AlertTracker::IsThresholdReached() {
  const std::uint32_t oldest = HookClientClock() - static_cast<std::uint32_t>(m_window) * 60u;
  while (!m_entries.empty() && m_entries.front().second < oldest) m_entries.pop_front();
  return static_cast<std::int64_t>(m_entries.size()) >= m_threshold;
}

void AlertTracker::SendAlert() {
  std::wstring list;
  for (const auto& entry : m_entries) list += entry.first + L"\r\n";
  server::CWebAPIComms().DispatchUsageAlert(m_user, list);
  m_entries.clear();
}

AlertTrackerList& AlertTrackerList::Instance() {
  static AlertTrackerList list;
  return list;
}

AlertTracker* AlertTrackerList::Find(const std::wstring& user) {
  for (auto& tracker : m_trackers) {
    if (EqualsNoCase(tracker->User(), user)) return tracker.get();
  }
  return nullptr;
}

void AlertTrackerList::UpdateUser(const std::wstring& user, std::int32_t threshold, std::int32_t window) {
  if (AlertTracker* tracker = Find(user)) {
    tracker->Update(threshold, window);
  } else {
    m_trackers.push_back(std::make_unique<AlertTracker>(user, threshold, window));
  }
}

void AlertTrackerList::AddSite(const std::wstring& user, const std::wstring& site) {
  AlertTracker* tracker = Find(user);
  if (!tracker) return;
  tracker->AddSite(site);
  if (tracker->IsThresholdReached()) tracker->SendAlert();
}

}  // namespace client::settings
