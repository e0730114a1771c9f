// The media-player part of a user's filter settings: the parent's choices
// for the player's own parental controls, turned into the player's
// administrator values (a flag mask and three rating limits). The update
// service writes them into the player's machine-wide keys; this part asks it
// to (fire-and-forget) and can read the keys back to tell whether the values
// are in effect.
#pragma once

#include <cstdint>
#include <string>

#include "common/fieldtext/prefs_text.h"

namespace client::settings {

// The player's flag bits that come from the user's own player settings,
// not from the parent: a stored value may differ in these.
inline constexpr std::uint32_t kMediaPlayerUserOwnedFlags = 0x800222;

class ITunesControlSettings {
 public:
  // Controls off, limits 100.
  ITunesControlSettings() { Reset(); }
  // Reads the parent's choices when the controls are on; then, outside
  // provider mode, cuts a running player's connections (with a notice)
  // while the values are not in effect, and asks the update service to
  // write them.
  explicit ITunesControlSettings(const common::fieldtext::PrefsText& prefs);

  void Reset();
  bool IsEnabled() const { return m_enabled; }
  // Rating text to the player's limit, letters compared without case.
  static std::uint32_t MovieRatingLimit(const std::wstring& rating);
  static std::uint32_t TVRatingLimit(const std::wstring& rating);
  // The user's own games limit when the user's player flags can be read,
  // else the apps rating's value.
  static std::uint32_t AppsRatingLimit(const std::wstring& rating);
  std::uint32_t ComputeAdminFlags() const;
  std::uint32_t MovieLimit() const { return m_movieLimit; }
  std::uint32_t TVLimit() const { return m_tvLimit; }
  std::uint32_t AppsLimit() const { return m_appsLimit; }

  // The update service's request text for the current values.
  std::wstring BuildControlsRequest() const;
  // Hands the request to the update service; never waits. Nothing when the
  // controls are off.
  void SendControlsRequest();
  // The machine-wide key and every profile's copy hold the wanted values:
  // the flags compared on the parent's bits only, the movie and TV limits
  // exactly.
  bool AreControlsInEffect();

 private:
  bool m_enabled = false;
  bool m_disableStore = false;
  bool m_allowITunesU = false;
  bool m_disableSharing = false;
  bool m_disableMiniStore = false;
  std::uint32_t m_adminFlags = 0;
  bool m_restrictMovies = false;
  std::uint32_t m_movieLimit = 100;
  bool m_restrictTV = false;
  std::uint32_t m_tvLimit = 100;
  std::uint32_t m_appsLimit = 100;
  bool m_restrictExplicit = false;
};

// One stored administrator value against the wanted one; `mask` selects the
// bits that must agree.
bool ITunesAdminValueMatches(bool readable, std::uint32_t stored, std::uint32_t wanted, std::uint32_t mask);

// The player's process "iTunes.exe" (exact case); 0 when it does not run.
std::uint32_t GetITunesProcessId();
bool IsITunesRunning();
// The user's own player settings under HKCU.
bool ITunesUserFlagsReadable();
bool ITunesUserFlagSet(std::uint32_t bit);
std::uint32_t ReadITunesUserGamesLimit();

}  // namespace client::settings
