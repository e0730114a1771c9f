// The rules of one profile, in the order they are built: the URL part (which
// refreshes global.prefs and user.prefs), program and protocol control,
// e-mail control, the keyword lists, the alert settings, then the usage-log
// switches, search terms and video rules. The media-player part of a profile
// is not built here yet.
//
// A settings text whose usage-log switches are malformed is refused: the
// constructor from a text throws common::fieldtext::PrefsValueError.
//
// The client keeps at most two instances: the default profile "*" and the
// logged-in user's. Both are replaced only under the session lock, and every
// reader holds that lock while it uses one and copies out what it keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/settings/alert_settings.h"
#include "client/settings/email_control.h"
#include "client/settings/keyword_settings.h"
#include "client/settings/program_control.h"
#include "client/settings/search_terms.h"
#include "client/settings/session_hooks.h"
#include "client/settings/url_policy.h"
#include "client/settings/usage_log_settings.h"
#include "client/settings/media_player_controls.h"
#include "client/settings/video_filter_settings.h"
#include "common/fieldtext/prefs_text.h"

namespace client::settings {

class UserFilterSettings {
 public:
  // The default profile: the files read as they are, nothing downloaded.
  UserFilterSettings();
  // A logged-in user's profile from the login reply; each part refreshes its
  // data files before it reads them.
  explicit UserFilterSettings(const common::fieldtext::PrefsText& prefs);
  UserFilterSettings(const UserFilterSettings&) = delete;
  UserFilterSettings& operator=(const UserFilterSettings&) = delete;

  bool IsDefault() const { return m_isDefault; }
  const std::wstring& UserName() const { return m_userName; }

  int CheckSite(const std::wstring& url, std::wstring& extra, const VideoPageChecks& videoPages,
                PageCategories* categories = nullptr) {
    return m_url->CheckSite(url, extra, videoPages, categories);
  }
  std::wstring GetBadWordList() const { return m_keywords.JoinBadWords(); }
  std::wstring GetPrivacyDataList() const { return m_keywords.JoinPrivacyData(); }
  bool IsBadWord(const std::wstring& word) const { return m_keywords.IsBadWord(word); }
  bool MatchKeyword(const std::wstring& text) const { return m_keywords.MatchText(text); }
  // The media player ("ITUNES" in the text) is the user's profile's to decide.
  // A media player that program control allows is still refused while its
  // own parental controls do not hold the parent's values (with a notice at
  // most every 30 seconds).
  int CheckProgram(const std::wstring& program, std::wstring& note);
  int CheckProtocol(int number, std::wstring& name) const { return m_programs.CheckProtocol(number, name); }
  std::wstring GetPacketRules() const { return m_programs.GetPacketRules(); }
  std::wstring GetPacketWatchList() const { return m_programs.GetPacketWatchList(); }
  UsageLogSettings& UsageLog() { return m_usageLog; }
  const UsageLogSettings& UsageLog() const { return m_usageLog; }
  void CheckAlert(const std::wstring& user, const std::wstring& site, std::uint64_t categories) const {
    m_alerts.CheckAlert(user, site, categories);
  }
  bool AlertCounts(std::uint64_t categories) const { return m_alerts.Counts(categories); }
  std::wstring GetEmailClientList() const { return m_email.GetClientList(); }
  int GetEmailControlState() const { return m_email.GetState(); }
  const SearchTermSettings& SearchTerms() const { return m_searchTerms; }
  const VideoFilterSettings& Video() const { return m_video; }
  ITunesControlSettings& MediaPlayer() { return m_mediaPlayer; }
  int IsOwnEmailAccount(const std::wstring& address) const { return m_email.IsOwnAccount(address); }
  int IsAllowedCorrespondent(const std::wstring& address) const { return m_email.IsAllowedCorrespondent(address); }

 private:
  std::unique_ptr<UrlPolicy> m_url;
  ProgramControlSettings m_programs;
  EmailControlSettings m_email;
  KeywordSettings m_keywords;
  AlertSettings m_alerts;
  UsageLogSettings m_usageLog;
  SearchTermSettings m_searchTerms;
  VideoFilterSettings m_video;
  ITunesControlSettings m_mediaPlayer;
  std::int64_t m_lastMediaPlayerNotice = 0;
  std::wstring m_userName = L"*";
  bool m_isDefault = true;
};

// Instance management. Callers hold the session lock.
UserFilterSettings* GetCurrentFilterSettings();
UserFilterSettings* GetDefaultFilterSettings();
// Throws common::fieldtext::PrefsValueError for a refused settings text; the
// user's instance is then gone.
void SetUserFilterSettings(const common::fieldtext::PrefsText& prefs);
void ResetDefaultFilterSettings();
void FreeFilterSettings();

}  // namespace client::settings
