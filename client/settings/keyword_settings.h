// The word lists of one profile: the user's private data and the parent's
// custom keywords (keywords.dat, scrambled: "[privacy-data]" user,text,number
// and "[custom-keywords]" user,keyword), and the sex, profanity and video
// dictionaries of the client's locale (dictionaries.dat, scrambled). From
// them come the bad-word and privacy-data lists the filters fetch (entries
// followed by U+00FF; a privacy text and its number joined by U+00FD).
#pragma once

#include <string>
#include <vector>

#include "common/fieldtext/prefs_text.h"
#include "platform/base/win_types.h"

namespace client::settings {

struct PrivacyDataEntry {
  std::wstring text, user;
  int number = 0;
};
struct CustomKeywordEntry {
  std::wstring keyword, user;
};

struct KeywordSwitches {
  bool keywordSex = true;
  bool keywordProfanity = true;
  // The default profile never reads these; it keeps private data out of
  // posts only through the lists themselves.
  bool privacySex = false;
  bool privacyProfanity = false;
};

class KeywordSettings {
 public:
  KeywordSettings();
  KeywordSettings(std::wstring user, const KeywordSwitches& switches);
  // Reads "|user|" and "|password|", refreshes keywords.dat and
  // dictionaries.dat (checks mixed with "|adminuser|"), reads the four
  // switches, then both files.
  static KeywordSettings Load(const common::fieldtext::PrefsText& prefs);

  void ReadLists();
  std::wstring JoinBadWords() const;
  std::wstring JoinPrivacyData() const;
  bool IsBadWord(const std::wstring& word) const;
  bool MatchText(const std::wstring& text) const;

 private:
  KeywordSwitches m_switches;
  std::wstring m_user = L"*";
  std::wstring m_password;
  std::vector<PrivacyDataEntry> m_privacy;
  std::vector<CustomKeywordEntry> m_custom;
  std::vector<std::wstring> m_sex, m_profanity, m_video;
};

bool DownloadKeywordsFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                          DWORD wantedVersion);
bool DownloadDictionariesFile(const std::wstring& adminUser, const std::wstring& user, const std::wstring& password,
                              DWORD wantedVersion);

}  // namespace client::settings
