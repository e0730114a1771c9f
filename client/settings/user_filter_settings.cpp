#include "client/settings/user_filter_settings.h"

#include <new>

#include "client/settings/session_facade.h"

namespace client::settings {
namespace {

std::unique_ptr<UserFilterSettings> g_user;
std::unique_ptr<UserFilterSettings> g_default;

}  // namespace

namespace {
constexpr std::int64_t kMediaPlayerNoticeGapSeconds = 30;
}  // namespace

UserFilterSettings::UserFilterSettings() : m_url(MakeUrlPolicy(nullptr)) {}

UserFilterSettings::UserFilterSettings(const common::fieldtext::PrefsText& prefs)
    : m_url(MakeUrlPolicy(&prefs)),
      m_programs(ProgramControlSettings::Load(prefs)),
      m_email(EmailControlSettings::Load(prefs)),
      m_keywords(KeywordSettings::Load(prefs)),
      m_alerts(AlertSettings::Load(prefs)),
      m_searchTerms(prefs),
      m_video(prefs),
      m_mediaPlayer(prefs),
      m_userName(prefs.GetString(L"|user|")),
      m_isDefault(false) {
  m_usageLog.ParsePrefs(prefs);
}

int UserFilterSettings::CheckProgram(const std::wstring& program, std::wstring& note) {
  const bool mediaPlayer = program.find(L"ITUNES") != std::wstring::npos;
  if (mediaPlayer && m_isDefault) return 2;
  const int r = m_programs.CheckProgram(program, note);
  if (r != 1 || !mediaPlayer) return r;
  if (!m_mediaPlayer.IsEnabled() || m_mediaPlayer.AreControlsInEffect()) return 1;
  // The player stays blocked until its own controls hold the parent's values.
  m_mediaPlayer.SendControlsRequest();
  const std::int64_t now = HookWallClock();
  if (now - m_lastMediaPlayerNotice > kMediaPlayerNoticeGapSeconds) {
    m_lastMediaPlayerNotice = now;
    HookShowMediaPlayerNotice();
  }
  return 0;
}

UserFilterSettings* GetCurrentFilterSettings() {
  if (Session_IsLoggedIn() && g_user) return g_user.get();
  return GetDefaultFilterSettings();
}

UserFilterSettings* GetDefaultFilterSettings() {
  if (!g_default) g_default.reset(new (std::nothrow) UserFilterSettings());
  return g_default.get();
}

void SetUserFilterSettings(const common::fieldtext::PrefsText& prefs) {
  g_user.reset();
  g_user.reset(new (std::nothrow) UserFilterSettings(prefs));
}

void ResetDefaultFilterSettings() {
  g_default.reset();
  g_default.reset(new (std::nothrow) UserFilterSettings());
}

void FreeFilterSettings() {
  g_user.reset();
  g_default.reset();
}

}  // namespace client::settings
