#include "updater/itunes_controls.h"

#include <vector>

#include "common/refreshd/refreshd_names.h"
#include "platform/process/sid.h"
#include "platform/registry/reg_key.h"
#include "platform/text/ascii_case.h"

namespace updater {

namespace {

using platform::registry::RegKey;

constexpr REGSAM kFullAccess = KEY_ALL_ACCESS | KEY_WOW64_32KEY;

bool IsPlainKeyName(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring_view::npos;
}

void WriteValues(RegKey& key, const common::refreshd::ITunesControls& controls) {
  key.SetDword(L"AdminFlags", static_cast<DWORD>(controls.adminFlags));
  key.SetDword(L"AdminMoviesLimit", static_cast<DWORD>(controls.moviesLimit));
  key.SetDword(L"AdminTVShowsLimit", static_cast<DWORD>(controls.tvShowsLimit));
  key.SetDword(L"AdminGamesLimit", static_cast<DWORD>(controls.gamesLimit));
}

}  // namespace

bool IsUnderMediaPlayerKey(std::wstring_view path) {
  const std::wstring_view player = common::refreshd::kITunesKey;
  if (!platform::text::StartsWithNoCase(path, player)) return false;
  std::wstring_view rest = path.substr(player.size());
  if (rest.empty()) return true;
  if (rest.front() != L'\\') return false;
  rest.remove_prefix(1);
  while (true) {
    const std::size_t slash = rest.find(L'\\');
    if (!IsPlainKeyName(rest.substr(0, slash))) return false;
    if (slash == std::wstring_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void WriteHklmDword(const std::wstring& key, const wchar_t* name, std::int32_t value) {
  RegKey opened;
  if (opened.Create(HKEY_LOCAL_MACHINE, key, kFullAccess) != ERROR_SUCCESS) return;
  opened.SetDword(name, static_cast<DWORD>(value));
}

ITunesWriteResult WriteITunesControls(const common::refreshd::ITunesControls& controls, std::uint32_t callerUid) {
  if (!IsUnderMediaPlayerKey(controls.regKey) || !IsUnderMediaPlayerKey(controls.regKeyPC) ||
      !IsPlainKeyName(controls.regKeyPCName)) {
    return ITunesWriteResult::Refused;
  }
  WriteHklmDword(controls.regKeyPC, L"AdminFlags", controls.adminFlags);
  WriteHklmDword(controls.regKeyPC, L"AdminMoviesLimit", controls.moviesLimit);
  WriteHklmDword(controls.regKeyPC, L"AdminTVShowsLimit", controls.tvShowsLimit);
  WriteHklmDword(controls.regKeyPC, L"AdminGamesLimit", controls.gamesLimit);

  RegKey player;
  if (player.Open(HKEY_LOCAL_MACHINE, controls.regKey, kFullAccess) != ERROR_SUCCESS) return ITunesWriteResult::Written;
  std::vector<std::wstring> subkeys;
  if (player.EnumSubKeys(subkeys) != ERROR_SUCCESS) return ITunesWriteResult::Written;
  const std::wstring ownSubkey = platform::process::SidToString(platform::process::UserSid(callerUid));
  for (const std::wstring& subkey : subkeys) {
    if (callerUid != 0 && !platform::text::EqualsNoCase(subkey, ownSubkey)) continue;
    RegKey user;
    if (user.Open(player.get(), subkey, kFullAccess) != ERROR_SUCCESS) continue;
    RegKey controlsKey;
    if (controlsKey.Open(user.get(), controls.regKeyPCName, kFullAccess) != ERROR_SUCCESS) continue;
    WriteValues(controlsKey, controls);
  }
  return ITunesWriteResult::Written;
}

}  // namespace updater
