// For tests: the web-service stand-in seeded with the member "anna" (her
// login reply, her prefs and the shared lists), the session's hooks set to
// the fixture's clock, notes and disablement switch, and the default profile
// built. Tests of the session and of what sits on it log her in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/server/testing/server_test_support.h"
#include "client/settings/alert_settings.h"
#include "client/settings/data_folder.h"
#include "client/settings/session_facade.h"
#include "client/settings/session_hooks.h"
#include "client/settings/testing/settings_test_support.h"
#include "client/settings/user_filter_settings.h"

namespace client::settings::testing {

// A text as an SQL expression, line feeds included.
inline std::string SqlText(const std::wstring& text) {
  std::string out = "'";
  for (wchar_t c : text) {
    if (c == L'\n') {
      out += "' || char(10) || '";
    } else if (c == L'\'') {
      out += "''";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

inline const wchar_t* const kAnnaReply =
    L"|user|anna<BR>|password|anna-pass<BR>|adminuser|parent<BR>|adminpass|0123abcd<BR>"
    L"|programcontrol|Y<BR>|emailcontrol|Y<BR>|keywordcontrolsex|Y<BR>|keywordcontrolprofanity|Y<BR>"
    L"|localoverridesver|1<BR>|globaloverridesver|1<BR>|packetrulesver|1<BR>|emailclientsver|1<BR>"
    L"|keywordsver|1<BR>|dictionariesver|1<BR>|culture|en-GB<BR>|timebank|-1<BR>|tcexpire|0<BR>"
    L"|emailreportfrequency|w<BR>|alertflag|Y<BR>|alertsites|3<BR>|alertmin|10<BR>"
    L"|alertmask|0001000000000000000000000000000000000000000000000000000000000000<BR>";

class AnnaSessionFixture : public server::testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    FreeFolderPaths();
    std::filesystem::remove_all(GetDataFolder());
    FreeFolderPaths();
    const std::wstring prefs = std::wstring(kUserPrefs) + L"[SODENIES]\n";  // first section wins
    Sql("DELETE FROM members WHERE name = 'anna'");
    Sql("INSERT INTO members(name, account, password, seconds_left, prefs, login_fields) VALUES ('anna', 'parent', "
        "'anna-pass', 3600, " + SqlText(L"[SODENIES]\nanna,blocked.example\n*,noone.example\n\n" + prefs) + ", " +
        SqlText(kAnnaReply) + ")");
    const struct {
      const char* kind;
      const wchar_t* content;
    } lists[] = {{"packetrules", kProtocols},
                 {"emailclients", kEmailClients},
                 {"keywords", kKeywords},
                 {"dictionaries", kDictionaries},
                 {"globalprefs", L"[GLOBSOALLOWS]\nkids.example\n\n"}};
    for (const auto& l : lists) {
      Sql(std::string("UPDATE lists SET content = ") + SqlText(l.content) + " WHERE kind = '" + l.kind + "'");
    }
    SessionHooks hooks;
    hooks.showNote = [this](const std::wstring&, const std::wstring& text) { m_notes.push_back(text); };
    hooks.clientClock = [this] { return m_clock; };
    hooks.isFilteringDisabled = [this] { return m_disabled; };
    SetSessionHooks(hooks);
    ResetDefaultFilterSettings();
  }

  void TearDown() override {
    Session_Logout();
    FreeFilterSettings();
    SetSessionHooks({});
    AlertTrackerList::Instance().Clear();
    StandInFixture::TearDown();
  }

  std::vector<std::wstring> m_notes;
  std::uint32_t m_clock = 1000000;
  bool m_disabled = false;
};

}  // namespace client::settings::testing
