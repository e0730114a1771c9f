// E-mail control of one profile: the user's own accounts ("[emailaccounts]":
// user,account) and approved correspondents ("[emailallows]":
// user,address,note) of user.prefs, and the e-mail client list of
// emailcontrol.dat ("[email-clients]"). Answers: 1 yes (or control off), 0 no,
// 2 undecided because this is the default profile.
#pragma once

#include <string>
#include <vector>

#include "common/fieldtext/prefs_text.h"
#include "platform/base/win_types.h"

namespace client::settings {

struct EmailAccountEntry {
  std::wstring user, account;
};
struct EmailAllowEntry {
  std::wstring user, address, note;
};

class EmailControlSettings {
 public:
  EmailControlSettings();
  EmailControlSettings(std::wstring user, bool control);
  // Refreshes emailcontrol.dat to "|emailclientsver|", reads "|user|" and
  // "|emailcontrol|", then user.prefs.
  static EmailControlSettings Load(const common::fieldtext::PrefsText& prefs);

  void ReadUserLists();
  int GetState() const;
  int IsOwnAccount(const std::wstring& address) const;
  // An approved entry matches where it stands in the address text between
  // delimiters (or the text's ends): "kid@friend.com" approves
  // "Kid <KID@friend.com>" and a domain entry every address at that domain,
  // but neither a longer name around them. Empty entries approve no one.
  int IsAllowedCorrespondent(const std::wstring& address) const;
  // Every client line followed by U+00FF; empty without the file.
  std::wstring GetClientList() const;

 private:
  std::wstring m_user = L"*";
  std::vector<EmailAccountEntry> m_accounts;
  std::vector<EmailAllowEntry> m_allows;
  bool m_control = true;
};

bool DownloadEmailClientsFile(DWORD wantedVersion);

}  // namespace client::settings
