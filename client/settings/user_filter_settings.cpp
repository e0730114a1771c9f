#include "client/settings/user_filter_settings.h"

#include <new>

#include "client/settings/session_facade.h"

namespace client::settings {
namespace {

std::unique_ptr<UserFilterSettings> g_user;
std::unique_ptr<UserFilterSettings> g_default;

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
      m_userName(prefs.GetString(L"|user|")),
      m_isDefault(false) {
  m_usageLog.ParsePrefs(prefs);
}

int UserFilterSettings::CheckProgram(const std::wstring& program, std::wstring& note) const {
  const bool mediaPlayer = program.find(L"ITUNES") != std::wstring::npos;
  if (mediaPlayer && m_isDefault) return 2;
  // The media player's own parental controls are not managed here yet, so a
  // player that program control allows is allowed.
  return m_programs.CheckProgram(program, note);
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
