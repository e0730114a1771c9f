// The parent's override lists of one profile and their three questions to
// the URL decision: is the URL allowed by an override (the built-in sites
// first), denied by one, or on the global allow list. The lists are filled
// when the profile's URL part is built and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "client/settings/override_files.h"
#include "client/usagelog/url_record.h"

namespace client::requests {

class UrlPatternList : public settings::SitePatternSink {
 public:
  // A list longer than this matches nothing: it caps the work per question.
  static constexpr std::size_t kMaxPatterns = 5000;

  void Clear() override;
  void Add(const std::wstring& pattern, bool global) override;
  // `global` tells that the matching pattern was a global one.
  bool Match(const usagelog::CUrlRecord& url, bool& global) const;
  bool Contains(const usagelog::CUrlRecord& url) const;

 private:
  struct Pattern {
    usagelog::CUrlRecord record;
    std::wstring core;  // PatternCore, made once when the pattern is added
  };
  static bool MatchAny(const std::vector<Pattern>& patterns, const usagelog::CUrlRecord& url);

  std::vector<Pattern> m_UserPatterns;
  std::vector<Pattern> m_GlobalPatterns;
};

class OverrideLists {
 public:
  // Empty lists, enabled, with the built-in always-allowed sites.
  OverrideLists();

  // Refreshes global.prefs and the user's user.prefs, then reads them.
  void Load(const std::wstring& user, const std::wstring& password, DWORD localVersion, DWORD globalVersion);
  // The "*" lines of user.prefs, when that file is current.
  void LoadDefaultOverrides();
  void SetEnabled(bool enabled) { m_Enabled = enabled; }

  bool ShouldAllowURL(const usagelog::CUrlRecord& url, bool& global) const;
  bool ShouldDenyURL(const usagelog::CUrlRecord& url, bool& global) const;
  // Not switched off with the others.
  bool ShouldGlobalAllowURL(const usagelog::CUrlRecord& url) const;

  // The lists themselves, for the readers of the prefs files and for tests.
  UrlPatternList& Allows() { return m_Allows; }
  UrlPatternList& Denies() { return m_Denies; }
  UrlPatternList& GlobalAllows() { return m_GlobalAllows; }

 private:
  bool m_Enabled = true;
  UrlPatternList m_Allows;
  UrlPatternList m_Denies;
  UrlPatternList m_BuiltInAllows;
  UrlPatternList m_GlobalAllows;
};

}  // namespace client::requests
