#include "core/service/access/protection_policy.h"

#include "platform/nrvkvga/kvg_control.h"

namespace core::service {
namespace {

using Kind = MatchStep::Kind;

MatchStep In(const wchar_t* pattern) { return {Kind::kInclude, pattern}; }
MatchStep Ex(const wchar_t* pattern) { return {Kind::kExclude, pattern}; }
MatchStep Ops(DWORD a, DWORD b, DWORD c) { return {Kind::kOperations, L"", a, b, c}; }
MatchStep Setting(DWORD a, DWORD b, DWORD c) { return {Kind::kSetting, L"", a, b, c}; }
MatchStep SecondSetting(DWORD a, DWORD b, DWORD c) { return {Kind::kSecondSetting, L"", a, b, c}; }

void Append(std::vector<MatchStep>& steps, const std::vector<MatchStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
}

// The suite's and the system's own programs, which may touch the suite's
// files and keys.
std::vector<MatchStep> ProductPrograms() {
  std::vector<MatchStep> steps = {
      Ex(L"**\\BRACKWATER\\LOOKWARD.EXE"), Ex(L"**\\BRACKWATER\\KSD.EXE"),     Ex(L"**\\BRACKWATER\\ZELVIMAX.EXE"),
      Ex(L"**\\BRACKWATER\\WAGERLOCK.EXE"), Ex(L"**\\BRACKWATER\\REFRESHD.EXE"), Ex(L"**\\BRACKWATER\\NRVBKWCORE.EXE"),
      Ex(L"C:\\WINDOWS\\LWDIAG.EXE"),       Ex(L"**\\WERFAULT.EXE"),            Ex(L"C:\\WINDOWS\\SYSTEM32\\WINLOGON.EXE"),
      Ex(L"C:\\WINDOWS\\SysWOW64\\WINLOGON.EXE")};
  for (const wchar_t* name :
       {L"consent", L"ctfmon", L"svchost", L"lsass", L"smss", L"crss", L"drvinst", L"regsvr32", L"services"}) {
    steps.push_back({Kind::kExclude, std::wstring(L"C:\\Windows\\System32\\") + name + L".exe"});
    steps.push_back({Kind::kExclude, std::wstring(L"C:\\Windows\\SysWOW64\\") + name + L".exe"});
  }
  return steps;
}

std::vector<MatchStep> PlatformPrograms() {
  std::vector<MatchStep> steps;
  for (const wchar_t* pattern : NrvKvg::kPlatformProcessPatterns) steps.push_back(Ex(pattern));
  return steps;
}

// What the socket filter reads in every program of a member
// (sockfilter/link/provider_settings.h): the values rule 2 guards against
// reading, opened for reading alone, by anyone. Without them a member's
// programs could not tell whether provider mode is on, and would be refused
// every connection.
RuleSpec FilterSettingsRule() {
  MatchObjectSpec values{NrvKvg::kObjectRegistryValue, NrvKvg::kRoleTarget,
                         {Ops(NrvKvg::kOpRead, 11, 0), In(L"HKLM\\SOFTWARE\\BRACKWATER\\GUID\\1"),
                          In(L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\DIR"),
                          In(L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\DENIEDURL"),
                          In(L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\LOCALE"),
                          In(L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\AFFID")}};
  return {{0x6B3F1C52, 0x0E7A, 0x4D19, {0x9C, 0x4B, 0x2F, 0x5A, 0x8E, 0x1D, 0x7C, 0x30}},
          L"rule 4",
          16, 1, 0,
          {values},
          NrvKvg::kActionAllow};
}

std::vector<RuleSpec> MakeRules() {
  std::vector<RuleSpec> rules;

  MatchObjectSpec files{NrvKvg::kObjectFile, NrvKvg::kRoleTarget,
                        {Ops(10, 11, 0), In(L"**\\BRACKWATER*"), In(L"**\\BRACKWATER"), In(L"**\\BRACKWATER\\**"),
                         In(L"C:\\ProgramData\\Brackwater\\*"), In(L"C:\\WINDOWS\\LWDIAG.EXE")}};
  MatchObjectSpec fileThreads{NrvKvg::kObjectThread, NrvKvg::kRoleActor, {Setting(1, 7, 1)}};
  MatchObjectSpec fileActors{NrvKvg::kObjectProcess, NrvKvg::kRoleActor,
                             {In(L"**"), Ex(L"**\\APPDATA\\**"), Ex(L"**\\KSDO\\**"), Ex(L"**\\BRACKWATER\\**"),
                              Setting(1, 34, 1)}};
  Append(fileActors.steps, ProductPrograms());
  Append(fileActors.steps, PlatformPrograms());
  rules.push_back({{0xB051D086, 0x8994, 0x4D3D, {0x88, 0x7A, 0x7D, 0xCC, 0x04, 0x25, 0xFB, 0xBD}},
                   L"rule 1",
                   16, 1, 0,
                   {files, fileThreads, fileActors}});

  MatchObjectSpec keys{NrvKvg::kObjectRegistryKey, NrvKvg::kRoleTarget,
                       {Ops(8, 11, 0), In(L"HKLM\\SOFTWARE\\BRACKWATER*"), In(L"HKLM\\SOFTWARE\\BRACKWATER\\CACHING\\**"),
                        In(L"HKLM\\SOFTWARE\\BRACKWATER\\CONNECTIONS\\**"), In(L"HKLM\\SOFTWARE\\BRACKWATER\\GUID\\**"),
                        In(L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\**"), In(L"HKLM\\SOFTWARE\\BRACKWATER\\VERSION\\**"),
                        In(L"HKLM\\SOFTWARE\\BRACKWATER\\UPDATES\\**"), Ex(L"HKLM\\SOFTWARE\\BRACKWATER\\TEST*"),
                        Ex(L"HKLM\\SOFTWARE\\BRACKWATER\\TESTING\\**"), Ex(L"HKLM\\SOFTWARE\\BRACKWATER\\NEW KEY*")}};
  MatchObjectSpec values{
      NrvKvg::kObjectRegistryValue, NrvKvg::kRoleTarget,
      {Ops(11, 11, 0), In(L"HKLM\\SOFTWARE\\BRACKWATER\\*"), In(L"HKLM\\SOFTWARE\\BRACKWATER\\CACHING\\**\\*"),
       In(L"HKLM\\SOFTWARE\\BRACKWATER\\CONNECTIONS\\**\\*"), In(L"HKLM\\SOFTWARE\\BRACKWATER\\GUID\\**\\*"),
       In(L"HKLM\\SOFTWARE\\BRACKWATER\\SETTINGS\\**\\*"), In(L"HKLM\\SYSTEM\\**\\SERVICES\\NRVBKWCORE\\**\\*"),
       Ex(L"HKLM\\SOFTWARE\\BRACKWATER\\TESTING\\**\\*"), Ex(L"HKLM\\SOFTWARE\\BRACKWATER\\VERSION\\**\\*"),
       Ex(L"HKLM\\SOFTWARE\\BRACKWATER\\UPDATES\\**\\*")}};
  MatchObjectSpec keyThreads{NrvKvg::kObjectThread, NrvKvg::kRoleActor, {Setting(1, 7, 1)}};
  MatchObjectSpec keyActors{NrvKvg::kObjectProcess, NrvKvg::kRoleActor,
                            {In(L"**"), In(L"**\\BRACKWATER"), Setting(1, 7, 1), Ex(L"**\\BRACKWATER\\**"),
                             Setting(1, 34, 1)}};
  Append(keyActors.steps, ProductPrograms());
  Append(keyActors.steps, PlatformPrograms());
  keyActors.steps.push_back(Ex(L"SYSTEM"));
  rules.push_back({{0x887CF67E, 0xF67E, 0x887C, {0xA2, 0xDC, 0xB9, 0xA9, 0xA2, 0xDC, 0xB9, 0xA9}},
                   L"rule 2",
                   16, 1, 0,
                   {keys, values, keyThreads, keyActors}});

  MatchObjectSpec processes{NrvKvg::kObjectProcess, NrvKvg::kRoleTarget,
                            {In(L"**\\REFRESHD.EXE"), In(L"**\\NRVBKWCORE.EXE"), Ops(10, 11, 0)}};
  MatchObjectSpec threads{NrvKvg::kObjectThread, NrvKvg::kRoleTarget,
                          {In(L"**\\REFRESHD.EXE"), In(L"**\\NRVBKWCORE.EXE"), Ops(10, 11, 0)}};
  MatchObjectSpec processActors{NrvKvg::kObjectProcess, NrvKvg::kRoleActor, {SecondSetting(0, 0x800, 1), In(L"**")}};
  for (const wchar_t* folder : {L"C:\\WINDOWS\\SYSTEM32\\", L"C:\\WINDOWS\\SYSWOW64\\"}) {
    for (const wchar_t* name : {L"WINLOGON.EXE", L"CONSENT.EXE", L"CTFMON.EXE", L"SVCHOST.EXE", L"LSASS.EXE",
                                L"SMSS.EXE", L"CRSS.EXE"}) {
      processActors.steps.push_back({Kind::kExclude, std::wstring(folder) + name});
    }
  }
  Append(processActors.steps, {Ex(L"**\\SPLWOW64.EXE"), Ex(L"**\\SPOOLSV.EXE"), Ex(L"SYSTEM")});
  rules.push_back({{0x87652B02, 0x2B02, 0x8765, {0xA2, 0xDC, 0xB9, 0xA9, 0xA2, 0xDC, 0xB9, 0xA9}},
                   L"rule 3",
                   16, 1, 0,
                   {processes, threads, processActors}});
  rules.push_back(FilterSettingsRule());
  return rules;
}

}  // namespace

const std::vector<RuleSpec>& ProtectionRules() {
  static const std::vector<RuleSpec> rules = MakeRules();
  return rules;
}

}  // namespace core::service
