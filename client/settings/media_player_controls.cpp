#include "client/settings/media_player_controls.h"

#include <optional>
#include <vector>

#include "client/settings/session_hooks.h"
#include "client/settings/update_service_requests.h"
#include "common/refreshd/refreshd_client.h"
#include "common/system/process_helper.h"
#include "common/text/compare.h"
#include "platform/registry/winreg.h"

namespace client::settings {
namespace {

constexpr const wchar_t* kPlayerKey = L"Software\\Apple Computer, Inc.\\iTunes";
constexpr const wchar_t* kDefaultControlsKey = L"Software\\Apple Computer, Inc.\\iTunes\\Parental Controls\\Default";
constexpr const wchar_t* kControlsName = L"Parental Controls";
constexpr const wchar_t* kUserControlsKey = L"Software\\Apple Computer, Inc.\\iTunes\\Parental Controls";
constexpr const wchar_t* kPlayerProcess = L"iTunes.exe";
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_32KEY;

struct Rating {
  const wchar_t* text;
  std::uint32_t limit;
};

std::uint32_t LimitFor(const std::wstring& rating, std::initializer_list<Rating> table, std::uint32_t otherwise) {
  for (const Rating& r : table) {
    if (common::text::EqualsNoCase(rating, r.text)) return r.limit;
  }
  return otherwise;
}

// Closes the key with the object.
class OpenKey {
 public:
  OpenKey(HKEY root, const std::wstring& path) {
    if (RegOpenKeyExW(root, path.c_str(), 0, kReadAccess, &m_key) != ERROR_SUCCESS) m_key = nullptr;
  }
  ~OpenKey() {
    if (m_key) RegCloseKey(m_key);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  explicit operator bool() const { return m_key != nullptr; }
  HKEY get() const { return m_key; }

  std::optional<std::uint32_t> Dword(const wchar_t* name) const {
    DWORD type = 0;
    DWORD value = 0;
    DWORD bytes = sizeof value;
    if (!m_key || RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) !=
                      ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value) {
      return std::nullopt;
    }
    return value;
  }

  std::vector<std::wstring> SubKeys() const {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD chars = 256;
      if (RegEnumKeyExW(m_key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }

 private:
  HKEY m_key = nullptr;
};

bool AdminValuesMatch(const OpenKey& key, std::uint32_t flags, std::uint32_t movies, std::uint32_t tv) {
  const auto storedFlags = key.Dword(L"AdminFlags");
  const auto storedMovies = key.Dword(L"AdminMoviesLimit");
  const auto storedTV = key.Dword(L"AdminTVShowsLimit");
  return ITunesAdminValueMatches(storedFlags.has_value(), storedFlags.value_or(0), flags,
                                 ~kMediaPlayerUserOwnedFlags) &&
         ITunesAdminValueMatches(storedMovies.has_value(), storedMovies.value_or(0), movies, ~0u) &&
         ITunesAdminValueMatches(storedTV.has_value(), storedTV.value_or(0), tv, ~0u);
}

}  // namespace

ITunesControlSettings::ITunesControlSettings(const common::fieldtext::PrefsText& prefs) {
  Reset();
  m_enabled = prefs.GetBool(L"|itunes_pcenabled|");
  if (!m_enabled) return;
  m_restrictExplicit = prefs.GetBool(L"|itunes_restrictexplicit|");
  m_disableStore = prefs.GetBool(L"|itunes_disablestore|");
  m_allowITunesU = prefs.GetBool(L"|itunes_allowitunesu|");
  m_disableSharing = prefs.GetBool(L"|itunes_disablesharing|");
  m_restrictMovies = prefs.GetBool(L"|itunes_restrictmovies|");
  m_movieLimit = MovieRatingLimit(prefs.GetString(L"|itunes_movierating|"));
  m_restrictTV = prefs.GetBool(L"|itunes_restricttv|");
  m_tvLimit = TVRatingLimit(prefs.GetString(L"|itunes_tvrating|"));
  m_appsLimit = AppsRatingLimit(prefs.GetString(L"|itunes_appsrating|"));
  m_disableMiniStore = prefs.GetBool(L"|itunes_disableministore|");

  if (!HookIsSocketFilterMode() && IsITunesRunning() && !AreControlsInEffect()) {
    HookBlockProcessConnections(GetITunesProcessId());
    HookShowMediaPlayerNotice();
  }
  SendControlsRequest();
}

void ITunesControlSettings::Reset() {
  m_enabled = m_disableStore = m_allowITunesU = m_disableSharing = m_disableMiniStore = false;
  m_restrictMovies = m_restrictTV = m_restrictExplicit = false;
  m_adminFlags = 0;
  m_movieLimit = m_tvLimit = m_appsLimit = 100;
}

std::uint32_t ITunesControlSettings::MovieRatingLimit(const std::wstring& rating) {
  return LimitFor(rating, {{L"G", 100}, {L"PG", 200}, {L"PG13", 300}, {L"R", 400}}, 100);
}

std::uint32_t ITunesControlSettings::TVRatingLimit(const std::wstring& rating) {
  return LimitFor(rating,
                  {{L"TVY", 100}, {L"TVY7", 200}, {L"TVG", 300}, {L"TVPG", 400}, {L"TV14", 500}, {L"TVMA", 600}},
                  300);
}

std::uint32_t ITunesControlSettings::AppsRatingLimit(const std::wstring& rating) {
  if (ITunesUserFlagsReadable()) {
    const std::uint32_t own = ReadITunesUserGamesLimit();
    return own == 100 || own == 200 || own == 300 || own == 600 ? own : 300;
  }
  return LimitFor(rating, {{L"4+", 100}, {L"9+", 200}, {L"12+", 300}, {L"17+", 600}}, 300);
}

std::uint32_t ITunesControlSettings::ComputeAdminFlags() const {
  if (!m_enabled) return 0;
  std::uint32_t flags = 0x1;
  if (m_disableStore) flags |= 0x4;
  if (m_disableSharing) flags |= 0x8;
  if (m_restrictExplicit) flags |= 0x10;
  if (m_restrictMovies) flags |= 0x40;
  if (m_restrictTV) flags |= 0x80;
  if (m_disableMiniStore) flags |= 0x400;
  if (m_allowITunesU) flags |= 0x40000;
  for (const std::uint32_t bit : {0x2u, 0x20u, 0x200u, 0x800000u}) {
    if (ITunesUserFlagSet(bit)) flags |= bit;
  }
  return flags;
}

std::wstring ITunesControlSettings::BuildControlsRequest() const {
  common::refreshd::ITunesControls controls;
  controls.regKey = kPlayerKey;
  controls.regKeyPC = kDefaultControlsKey;
  controls.regKeyPCName = kControlsName;
  controls.adminFlags = static_cast<std::int32_t>(ComputeAdminFlags());
  controls.moviesLimit = static_cast<std::int32_t>(m_movieLimit);
  controls.tvShowsLimit = static_cast<std::int32_t>(m_tvLimit);
  controls.gamesLimit = static_cast<std::int32_t>(m_appsLimit);
  return common::refreshd::BuildITunesControlsRequest(controls);
}

void ITunesControlSettings::SendControlsRequest() {
  if (!m_enabled) return;
  m_adminFlags = ComputeAdminFlags();
  GetUpdateServiceRequests()->SendMediaPlayerControls(BuildControlsRequest());
}

bool ITunesControlSettings::AreControlsInEffect() {
  const OpenKey defaults(HKEY_LOCAL_MACHINE, kDefaultControlsKey);
  if (!defaults) return false;
  m_adminFlags = ComputeAdminFlags();
  if (!AdminValuesMatch(defaults, m_adminFlags, m_movieLimit, m_tvLimit)) return false;
  const OpenKey player(HKEY_LOCAL_MACHINE, kPlayerKey);
  if (!player) return true;
  for (const std::wstring& profile : player.SubKeys()) {
    const OpenKey copy(HKEY_LOCAL_MACHINE, std::wstring(kPlayerKey) + L"\\" + profile + L"\\" + kControlsName);
    if (copy && !AdminValuesMatch(copy, m_adminFlags, m_movieLimit, m_tvLimit)) return false;
  }
  return true;
}

bool ITunesAdminValueMatches(bool readable, std::uint32_t stored, std::uint32_t wanted, std::uint32_t mask) {
  return readable && (stored & mask) == (wanted & mask);
}

std::uint32_t GetITunesProcessId() { return common::system::CProcessHelper::FindProcessIdByName(kPlayerProcess); }

bool IsITunesRunning() { return GetITunesProcessId() != 0; }

bool ITunesUserFlagsReadable() { return OpenKey(HKEY_CURRENT_USER, kUserControlsKey).Dword(L"UserFlags").has_value(); }

bool ITunesUserFlagSet(std::uint32_t bit) {
  const auto flags = OpenKey(HKEY_CURRENT_USER, kUserControlsKey).Dword(L"UserFlags");
  return flags && (*flags & bit) != 0;
}

std::uint32_t ReadITunesUserGamesLimit() {
  return OpenKey(HKEY_CURRENT_USER, kUserControlsKey).Dword(L"UserGamesLimit").value_or(0);
}

}  // namespace client::settings
