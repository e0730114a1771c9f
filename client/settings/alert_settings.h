// Usage alerts: the parent is told when a user visits a number of distinct
// sites of chosen categories within a sliding window. Trackers live per user
// for the life of the process and are used only under the session lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fieldtext/prefs_text.h"

namespace client::settings {

class AlertSettings {
 public:
  AlertSettings() = default;
  // "|alertmask|" (a string of 0 and 1, bit i = character i), "|alertflag|",
  // "|alertsites|", "|alertmin|". A missing or short mask counts no category.
  static AlertSettings Load(const common::fieldtext::PrefsText& prefs);

  // `user`: the logged-in user's name at the time of the visit.
  void CheckAlert(const std::wstring& user, const std::wstring& site, std::uint64_t categories) const;
  // Whether a visit of these categories counts towards an alert at all.
  bool Counts(std::uint64_t categories) const { return m_flag && (categories & m_mask) != 0; }

  std::uint64_t Mask() const { return m_mask; }
  bool Enabled() const { return m_flag; }

 private:
  std::uint64_t m_mask = 0;
  bool m_flag = false;
  std::int32_t m_sites = 0;
  std::int32_t m_minutes = 0;
};

class AlertTracker {
 public:
  AlertTracker(std::wstring user, std::int32_t threshold, std::int32_t window)
      : m_user(std::move(user)), m_threshold(threshold), m_window(window) {}

  const std::wstring& User() const { return m_user; }
  void Update(std::int32_t threshold, std::int32_t window) {
    m_threshold = threshold;
    m_window = window;
  }
  void AddSite(const std::wstring& site);
  bool IsThresholdReached();
  // Sends the sites (each followed by CR LF, oldest first) and forgets them,
  // whether or not the web service took the alert.
  void SendAlert();

 private:
  std::wstring m_user;
  std::int32_t m_threshold;
  std::int32_t m_window;
  std::deque<std::pair<std::wstring, std::uint32_t>> m_entries;
};

class AlertTrackerList {
 public:
  static AlertTrackerList& Instance();
  void UpdateUser(const std::wstring& user, std::int32_t threshold, std::int32_t window);
  void AddSite(const std::wstring& user, const std::wstring& site);
  // Tests start from an empty list.
  void Clear() { m_trackers.clear(); }

 private:
  AlertTracker* Find(const std::wstring& user);
  std::vector<std::unique_ptr<AlertTracker>> m_trackers;
};

}  // namespace client::settings
