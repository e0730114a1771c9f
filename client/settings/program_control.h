// Program and protocol control of one profile: the "[numusers]", "[apps]",
// "[ports]" and "[protocols]" lines of user.prefs and the protocol catalogue
// protocols.dat ("[protocols]": number,rule,name; "[im-protocols]":
// number,rule). Answers: 1 allowed (or control off), 0 blocked, 2 blocked for
// some but not all users of the account (only the default profile, which
// holds every user's lines, says 2).
#pragma once

#include <string>
#include <vector>

#include "common/fieldtext/prefs_text.h"
#include "platform/base/win_types.h"

namespace client::settings {

struct AppRule {
  std::wstring program, note, user;
};
struct PortRule {
  int port = 0;
  std::wstring note, user;
};
struct ProtocolRule {
  int number = 0;
  std::wstring name, user;
};

class ProgramControlSettings {
 public:
  // The default profile "*", control on, from user.prefs as it is.
  ProgramControlSettings();
  // A named profile from user.prefs as it is (no download).
  ProgramControlSettings(std::wstring user, bool control);
  // A logged-in user's profile: reads "|user|", "|programcontrol|", refreshes
  // protocols.dat to "|packetrulesver|", then reads user.prefs.
  static ProgramControlSettings Load(const common::fieldtext::PrefsText& prefs);

  void ReadUserPrefs();
  int CheckProgram(const std::wstring& program, std::wstring& note) const;
  int CheckProtocol(int number, std::wstring& name) const;
  std::wstring GetPacketRules() const;
  std::wstring GetPacketWatchList() const;

  int NumberOfUsers() const { return m_numberOfUsers; }

 private:
  bool Blocks(const std::wstring& ruleUser) const;

  std::wstring m_user = L"*";
  int m_numberOfUsers = 0;
  std::vector<AppRule> m_apps;
  std::vector<PortRule> m_ports;
  std::vector<ProtocolRule> m_protocols;
  bool m_control = true;
};

// The rules of one protocol from protocols.dat: "<k> <rule> " per line; the
// number of lines in `count`. A protocol without lines contributes nothing.
std::wstring GetProtocolRules(int number, int& count);
std::wstring ProtocolNameForId(int number);
bool DownloadProtocolsFile(DWORD wantedVersion);

}  // namespace client::settings
