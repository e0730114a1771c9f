// The parent's allow and block overrides as they reach the client: user.prefs
// (plain, per-user lines "user,pattern" in "[SOALLOWS]" and "[SODENIES]",
// and the program, port, protocol and e-mail lines that other parts read)
// and global.prefs (scrambled, "[GLOBSOALLOWS]": sites allowed for
// everybody), their refresh, and the three requests by which a parent adds an
// override or a blocked word.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace client::settings {

// Where the site patterns of a section go. The URL policy's pattern lists
// implement it; the patterns' own form and matching belong to them.
class SitePatternSink {
 public:
  virtual ~SitePatternSink() = default;
  virtual void Clear() = 0;
  // `global`: the pattern applies to every user of the account.
  virtual void Add(const std::wstring& pattern, bool global) = 0;
};

// The patterns as texts, for callers that only keep or show them.
class SitePatternTexts : public SitePatternSink {
 public:
  void Clear() override {
    m_perUser.clear();
    m_global.clear();
  }
  void Add(const std::wstring& pattern, bool global) override {
    (global ? m_global : m_perUser).push_back(pattern);
  }
  const std::vector<std::wstring>& PerUser() const { return m_perUser; }
  const std::vector<std::wstring>& Global() const { return m_global; }

 private:
  std::vector<std::wstring> m_perUser;
  std::vector<std::wstring> m_global;
};

bool DownloadUserPrefsFile(const std::wstring& user, const std::wstring& password, DWORD wantedVersion);
bool DownloadGlobalPrefsFile(DWORD wantedVersion);
// user.prefs is the one last delivered.
bool IsUserPrefsFileCurrent();

void ReadGlobalAllowList(SitePatternSink& list);
void ReadUserAllowList(const std::wstring& user, SitePatternSink& list);
void ReadUserDenyList(const std::wstring& user, SitePatternSink& list);
void ReadEncryptedPrefsSection(const std::wstring& header, SitePatternSink& list);
// The lines of `user` become per-user patterns and the "*" lines global ones;
// for the default profile "*" every user's lines are read.
void ReadUserPrefsSection(const std::wstring& user, const std::wstring& header, SitePatternSink& list);

bool SendBlockSiteOverride(const std::wstring& user, const std::wstring& password, const std::wstring& url,
                           bool global);
bool SendAllowSiteOverride(const std::wstring& forUser, const std::wstring& unused, const std::wstring& url,
                           const std::wstring& adminUser, const std::wstring& adminPassword, bool global);
bool SendBlockKeyword(const std::wstring& user, const std::wstring& password, const std::wstring& word, bool global);

}  // namespace client::settings
