#include "client/settings/program_control.h"

#include "client/server/web_api_comms.h"
#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"
#include "client/settings/prefs_file_reader.h"
#include "common/text/compare.h"

namespace client::settings {

using common::text::EqualsNoCase;

ProgramControlSettings::ProgramControlSettings() { ReadUserPrefs(); }

ProgramControlSettings::ProgramControlSettings(std::wstring user, bool control)
    : m_user(std::move(user)), m_control(control) {
  ReadUserPrefs();
}

ProgramControlSettings ProgramControlSettings::Load(const common::fieldtext::PrefsText& prefs) {
  const std::wstring user = prefs.GetString(L"|user|");
  const bool control = prefs.GetBool(L"|programcontrol|");
  DownloadProtocolsFile(static_cast<DWORD>(prefs.GetInt(L"|packetrulesver|")));
  return ProgramControlSettings(user, control);
}

void ProgramControlSettings::ReadUserPrefs() {
  CPrefsFileReader reader;
  if (!reader.Open(GetUserPrefsPath())) return;
  m_numberOfUsers = 0;
  if (reader.SeekSection(L"[numusers]")) {
    std::wstring line;
    if (reader.ReadLine(line)) m_numberOfUsers = DecimalValue(line);
  }
  ForEachSectionLine(reader, L"[ports]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtTwoCommas(line);
    if (LineBelongsTo(f.first, m_user, true)) m_ports.push_back({DecimalValue(f.middle), f.rest, f.first});
  });
  ForEachSectionLine(reader, L"[apps]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtTwoCommas(line);
    if (LineBelongsTo(f.first, m_user, false)) m_apps.push_back({f.middle, f.rest, f.first});
  });
  ForEachSectionLine(reader, L"[protocols]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtFirstComma(line);
    if (!LineBelongsTo(f.first, m_user, false)) return;
    const int number = DecimalValue(f.rest);
    m_protocols.push_back({number, ProtocolNameForId(number), f.first});
  });
}

bool ProgramControlSettings::Blocks(const std::wstring& ruleUser) const {
  return ruleUser == L"*" || EqualsNoCase(ruleUser, m_user);
}

int ProgramControlSettings::CheckProgram(const std::wstring& program, std::wstring& note) const {
  const std::size_t comma = program.find(L',');
  const int port = comma == std::wstring::npos ? 0 : DecimalValue(program.substr(0, comma));
  const std::wstring name = comma == std::wstring::npos ? program : program.substr(comma + 1);
  if (!m_control) return 1;
  std::wstring local;
  int count = 0;
  for (const AppRule& r : m_apps) {
    if (!EqualsNoCase(r.program, name)) continue;
    local = r.note;
    ++count;
    if (count >= m_numberOfUsers || Blocks(r.user)) {
      note = local;
      return 0;
    }
  }
  if (count > 0 && count < m_numberOfUsers) {
    note = local;
    return 2;
  }
  count = 0;
  for (const PortRule& r : m_ports) {
    if (r.port != port) continue;
    local = r.note;
    ++count;
    if (count >= m_numberOfUsers || Blocks(r.user)) {
      note = local;
      return 0;
    }
  }
  if (count > 0) {
    note = local;
    return 2;
  }
  if (note.empty()) note = name;
  return 1;
}

int ProgramControlSettings::CheckProtocol(int number, std::wstring& name) const {
  if (!m_control) return 1;
  std::wstring local;
  int count = 0;
  for (const ProtocolRule& r : m_protocols) {
    if (r.number != number) continue;
    local = r.name;
    ++count;
    if (count >= m_numberOfUsers || Blocks(r.user)) {
      name = local;
      return 0;
    }
  }
  if (count == 0) return 1;
  name = local;
  return 2;
}

std::wstring ProgramControlSettings::GetPacketRules() const {
  if (!m_control) return L"0 ";
  int total = 0;
  std::wstring rules;
  for (const ProtocolRule& r : m_protocols) {
    int count = 0;
    rules += GetProtocolRules(r.number, count);
    total += count;
  }
  return std::to_wstring(total) + L" " + rules;
}

std::wstring ProgramControlSettings::GetPacketWatchList() const {
  CPrefsFileReader reader;
  if (!reader.Open(GetProtocolsPath())) return L"0 ";
  int count = 0;
  std::wstring list;
  ForEachSectionLine(reader, L"[im-protocols]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtTwoCommas(line);
    // "number,rule" without a third field: the rule is the rest.
    const std::wstring rule = line.find(L',', line.find(L',') + 1) == std::wstring::npos ? f.rest : f.middle;
    list += f.first + L" " + rule + L" ";
    ++count;
  });
  return std::to_wstring(count) + L" " + list;
}

std::wstring GetProtocolRules(int number, int& count) {
  count = 0;
  std::wstring result;
  CPrefsFileReader reader;
  if (!reader.Open(GetProtocolsPath())) return result;
  const std::wstring prefix = std::to_wstring(number) + L" ";
  ForEachSectionLine(reader, L"[protocols]", [&](const std::wstring& line) {
    const SplitLine f = SplitAtTwoCommas(line);
    if (DecimalValue(f.first) != number) return;
    result += prefix + f.middle + L" ";
    ++count;
  });
  return result;
}

std::wstring ProtocolNameForId(int number) {
  CPrefsFileReader reader;
  if (!reader.Open(GetProtocolsPath())) return L"Unknown";
  std::wstring name;
  bool found = false;
  ForEachSectionLine(reader, L"[protocols]", [&](const std::wstring& line) {
    if (found) return;
    const SplitLine f = SplitAtTwoCommas(line);
    if (DecimalValue(f.first) == number) {
      name = f.rest;
      found = true;
    }
  });
  return found ? name : L"Unknown";
}

bool DownloadProtocolsFile(DWORD wantedVersion) {
  return RefreshDataFile(GetProtocolsPath(), false, L"ProtocolCheck", L"ProtocolVersion", L"", wantedVersion,
                         [](std::wstring& text) {
                           return server::CWebAPIComms().LoadPacketDataFile(text) == server::WAPI_Success;
                         });
}

}  // namespace client::settings
