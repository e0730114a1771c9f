#include "sockfilter/core/process_facts.h"

#include <array>
#include <string_view>

#include "common/loader/module_names.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"

namespace sockfilter {
namespace {

// The suite's programs that are never filtered.
constexpr std::array<const wchar_t*, 7> kExemptPrograms = {L"Lookward.exe", L"ksd.exe",   L"Wagerlock.exe",
                                                           L"lwdiag.exe",   L"nvsync.exe", L"nvupdate.exe",
                                                           L"NvUICnt.exe"};
// The suite's programs whose paths the application report leaves out (the
// mail proxy among them).
constexpr std::array<const wchar_t*, 7> kUnreportedPrograms = {L"Lookward.exe", L"ksd.exe",    L"Wagerlock.exe",
                                                               L"lwdiag.exe",   L"Pelmora.exe", L"nvsync.exe",
                                                               L"nvupdate.exe"};

std::string LinuxName(const wchar_t* windowsName) {
  return platform::text::WideToUtf8(common::loader::PlatformFileName(windowsName));
}

}  // namespace

bool IsSystemAccount(std::uint32_t uid) {
  // The ordinary accounts of login.defs as Debian sets it: 1000 to 60000.
  return uid < 1000 || uid > 60000;
}

ProcessStanding StandingOf(const ProcessFacts& facts) {
  if (!facts.uidKnown) return ProcessStanding::kUnknown;
  if (IsSystemAccount(facts.uid)) return ProcessStanding::kExempt;
  if (!facts.userKnown) return ProcessStanding::kUnknown;
  if (platform::text::EqualsNoCase(facts.userName, "NorvaneDorvikUser")) return ProcessStanding::kExempt;
  const std::string_view dataServiceUser = std::string_view("QBDataServiceUser").substr(0, 16);
  if (platform::text::StartsWithNoCase(std::string_view(facts.userName), dataServiceUser)) {
    return ProcessStanding::kExempt;
  }
  if (facts.genuine && facts.rootOwnedProgram && IsExemptProgramName(facts.fileName)) return ProcessStanding::kExempt;
  return ProcessStanding::kFiltered;
}

bool IsExemptProgramName(std::string_view fileName) {
  for (const wchar_t* name : kExemptPrograms) {
    if (fileName == LinuxName(name)) return true;
  }
  return false;
}

bool IsSuiteProgramPath(std::string_view path) {
  for (const wchar_t* name : kUnreportedPrograms) {
    const std::string linuxName = LinuxName(name);
    // As a whole file name: "ksd" alone would be found in many paths.
    for (std::size_t at = path.find(linuxName); at != std::string_view::npos; at = path.find(linuxName, at + 1)) {
      const bool startsName = at == 0 || path[at - 1] == '/';
      const bool endsName = at + linuxName.size() == path.size() || path[at + linuxName.size()] == '/';
      if (startsName && endsName) return true;
    }
  }
  return false;
}

}  // namespace sockfilter
