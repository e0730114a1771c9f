// The media player's parental controls, written by the update service for
// the client (which cannot write the machine's keys itself): four DWORD
// values under the player's default-controls key and under the
// parental-control subkey of each per-user subkey of the player's key.
//
// The service writes only inside the media player's own key: both key paths
// of the request must be that key or lie below it, and the subkey name must
// be one plain key name. A caller other than root reaches, of the per-user
// subkeys, only its own (the subkey named by its SID), so one user cannot
// set another user's controls; root reaches every one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/refreshd/refreshd_client.h"

namespace updater {

enum class ITunesWriteResult {
  Written,     // the default key was written (per-user keys where they exist)
  Refused,     // a key path outside the player's key, or a bad subkey name
};

// True when `path` is the media player's key or a key below it (case
// ignored, as key names are), without empty or relative components.
bool IsUnderMediaPlayerKey(std::wstring_view path);

// Writes the four values, the default key first (created when missing),
// then each per-user subkey the caller may reach that has the named
// parental-control subkey (nothing is created there). `callerUid` is the
// requesting process's user. Registry failures are ignored, step by step.
ITunesWriteResult WriteITunesControls(const common::refreshd::ITunesControls& controls, std::uint32_t callerUid);

// Creates or opens HKLM\<key> and writes one DWORD; failures are ignored.
void WriteHklmDword(const std::wstring& key, const wchar_t* name, std::int32_t value);

}  // namespace updater
