#include "client/settings/media_player_controls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/server/registry_access.h"
#include "client/server/testing/server_test_support.h"
#include "client/settings/session_hooks.h"
#include "client/settings/update_service_requests.h"
#include "client/settings/user_filter_settings.h"

namespace client::settings {
namespace {

namespace direct = server::direct;

constexpr const wchar_t* kPlayerKey = L"Software\\Apple Computer, Inc.\\iTunes";
constexpr const wchar_t* kDefaults = L"Software\\Apple Computer, Inc.\\iTunes\\Parental Controls\\Default";
constexpr const wchar_t* kUserKey = L"Software\\Apple Computer, Inc.\\iTunes\\Parental Controls";

class RecordedRequests : public IUpdateServiceRequests {
 public:
  void SendMediaPlayerControls(const std::wstring& request) override { sent.push_back(request); }
  std::vector<std::wstring> sent;
};

common::fieldtext::PrefsText Prefs(const std::wstring& text) {
  common::fieldtext::PrefsText prefs;
  prefs.Assign(text);
  return prefs;
}

class MediaPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    m_requests = std::make_shared<RecordedRequests>();
    SetUpdateServiceRequests(m_requests);
  }
  void TearDown() override {
    SetUpdateServiceRequests(nullptr);
    SetSessionHooks({});
    Clear();
  }
  static void Clear() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Apple Computer, Inc.");
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Apple Computer, Inc.");
  }
  static void StoreAdminValues(const std::wstring& key, DWORD flags, DWORD movies, DWORD tv) {
    direct::SetDword(HKEY_LOCAL_MACHINE, key, L"AdminFlags", flags);
    direct::SetDword(HKEY_LOCAL_MACHINE, key, L"AdminMoviesLimit", movies);
    direct::SetDword(HKEY_LOCAL_MACHINE, key, L"AdminTVShowsLimit", tv);
  }
  std::shared_ptr<RecordedRequests> m_requests;
};

TEST_F(MediaPlayerTest, RatingLimits) {
  const struct {
    const wchar_t* rating;
    std::uint32_t movie;
    std::uint32_t tv;
    std::uint32_t apps;
  } cases[] = {{L"G", 100, 300, 300},     {L"pg13", 300, 300, 300}, {L"PG13", 300, 300, 300},
               {L"R", 400, 300, 300},     {L"TVY7", 100, 200, 300}, {L"tvma", 100, 600, 300},
               {L"17+", 100, 300, 600},   {L"4+", 100, 300, 100},   {L"", 100, 300, 300},
               {L"NC-17", 100, 300, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(ITunesControlSettings::MovieRatingLimit(c.rating), c.movie) << c.rating;
    EXPECT_EQ(ITunesControlSettings::TVRatingLimit(c.rating), c.tv) << c.rating;
    EXPECT_EQ(ITunesControlSettings::AppsRatingLimit(c.rating), c.apps) << c.rating;
  }
  // With the user's own player flags readable, the user's games limit wins.
  direct::SetDword(HKEY_CURRENT_USER, kUserKey, L"UserFlags", 0);
  EXPECT_EQ(ITunesControlSettings::AppsRatingLimit(L"4+"), 300u) << "no games limit";
  direct::SetDword(HKEY_CURRENT_USER, kUserKey, L"UserGamesLimit", 200);
  EXPECT_EQ(ITunesControlSettings::AppsRatingLimit(L"4+"), 200u);
  direct::SetDword(HKEY_CURRENT_USER, kUserKey, L"UserGamesLimit", 250);
  EXPECT_EQ(ITunesControlSettings::AppsRatingLimit(L"4+"), 300u);
}

TEST_F(MediaPlayerTest, AdminFlagsAndTheRequest) {
  const struct {
    const wchar_t* prefs;
    std::uint32_t flags;
  } cases[] = {
      {L"|itunes_pcenabled|N<BR>|itunes_disablestore|Y<BR>", 0},
      {L"|itunes_pcenabled|Y<BR>", 0x1},
      {L"|itunes_pcenabled|Y<BR>|itunes_disablestore|Y<BR>|itunes_disablesharing|Y<BR>|itunes_restrictexplicit|Y<BR>"
       L"|itunes_restrictmovies|Y<BR>|itunes_restricttv|Y<BR>|itunes_disableministore|Y<BR>|itunes_allowitunesu|Y<BR>",
       0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x400 | 0x40000},
  };
  for (const auto& c : cases) {
    m_requests->sent.clear();
    ITunesControlSettings part(Prefs(c.prefs));
    EXPECT_EQ(part.ComputeAdminFlags(), c.flags) << c.prefs;
    EXPECT_EQ(m_requests->sent.size(), c.flags == 0 ? 0u : 1u) << "sent when the controls are on";
  }
  // The user's own bits are copied in.
  direct::SetDword(HKEY_CURRENT_USER, kUserKey, L"UserFlags", 0x800222 | 0x4);
  ITunesControlSettings part(
      Prefs(L"|itunes_pcenabled|Y<BR>|itunes_movierating|PG<BR>|itunes_tvrating|TV14<BR>|itunes_appsrating|9+<BR>"));
  EXPECT_EQ(part.ComputeAdminFlags(), 0x800223u);
  EXPECT_EQ(m_requests->sent.back(),
            L"ITUNES |RegKey|Software\\Apple Computer, Inc.\\iTunes<BR>"
            L"|RegKeyPC|Software\\Apple Computer, Inc.\\iTunes\\Parental Controls\\Default<BR>"
            L"|RegKeyPCName|Parental Controls<BR>|AdminFlags|8389155<BR>|AdminMoviesLimit|200<BR>"
            L"|AdminTVShowsLimit|500<BR>|AdminGamesLimit|300<BR>");
}

TEST_F(MediaPlayerTest, InEffectComparesTheParentsBitsOnly) {
  ITunesControlSettings part(Prefs(L"|itunes_pcenabled|Y<BR>|itunes_disablestore|Y<BR>|itunes_movierating|R<BR>"));
  const std::uint32_t flags = part.ComputeAdminFlags();  // 0x5
  EXPECT_FALSE(part.AreControlsInEffect()) << "no player key";
  const struct {
    const char* name;
    DWORD flags;
    DWORD movies;
    DWORD tv;
    bool inEffect;
  } cases[] = {
      {"exact", flags, 400, 300, true},
      {"the user's own bits differ", flags | 0x20 | 0x800000, 400, 300, true},
      {"a parent's bit missing", flags & ~0x4u, 400, 300, false},
      {"a parent's bit missing beside a user's bit", (flags & ~0x4u) | 0x20, 400, 300, false},
      {"a parent's bit too many", flags | 0x8, 400, 300, false},
      {"another movie limit", flags, 100, 300, false},
      {"a movie limit off by a user's bit", flags, 400 ^ 0x20, 300, false},
      {"another TV limit", flags, 400, 600, false},
  };
  for (const auto& c : cases) {
    StoreAdminValues(kDefaults, c.flags, c.movies, c.tv);
    EXPECT_EQ(part.AreControlsInEffect(), c.inEffect) << c.name;
  }
  // Every profile's copy counts; profiles without one are skipped.
  StoreAdminValues(kDefaults, flags, 400, 300);
  direct::CreateKey(HKEY_LOCAL_MACHINE, std::wstring(kPlayerKey) + L"\\NoControls");
  StoreAdminValues(std::wstring(kPlayerKey) + L"\\Profile1\\Parental Controls", flags, 400, 300);
  EXPECT_TRUE(part.AreControlsInEffect());
  StoreAdminValues(std::wstring(kPlayerKey) + L"\\Profile2\\Parental Controls", flags, 200, 300);
  EXPECT_FALSE(part.AreControlsInEffect());
  direct::SetString(HKEY_LOCAL_MACHINE, std::wstring(kPlayerKey) + L"\\Profile2\\Parental Controls",
                    L"AdminMoviesLimit", L"400");
  EXPECT_FALSE(part.AreControlsInEffect()) << "a value that is no DWORD never matches";
}

TEST_F(MediaPlayerTest, ThePlayerIsRefusedUntilItsControlsHold) {
  int notices = 0;
  std::int64_t wallClock = 5000;
  SessionHooks hooks;
  hooks.showMediaPlayerNotice = [&] { ++notices; };
  hooks.wallClock = [&] { return wallClock; };
  SetSessionHooks(hooks);
  UserFilterSettings user(Prefs(L"|user|anna<BR>|itunes_pcenabled|Y<BR>|logmask|" + std::wstring(64, L'1') +
                                L"<BR>|logging|YYYYN<BR>"));
  std::wstring note;
  m_requests->sent.clear();
  EXPECT_EQ(user.CheckProgram(L"80,C:\\Program Files\\ITUNES\\iTunes.exe", note), 0);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(m_requests->sent.size(), 1u) << "asked again to write the values";
  wallClock += 10;
  EXPECT_EQ(user.CheckProgram(L"80,ITUNES.exe", note), 0);
  EXPECT_EQ(notices, 1) << "a notice at most every 30 seconds";
  StoreAdminValues(kDefaults, 0x1, 100, 300);
  EXPECT_EQ(user.CheckProgram(L"80,ITUNES.exe", note), 1);
  EXPECT_EQ(user.CheckProgram(L"80,itunes.exe", note), 1) << "only the upper-case name is the player";

  UserFilterSettings defaults;
  EXPECT_EQ(defaults.CheckProgram(L"80,ITUNES.exe", note), 2);
}

}  // namespace
}  // namespace client::settings
