// What a failed exchange with the web service lacks, in words a parent can
// act on: the setting or the certificate the installation must provide. The
// client's log carries these beside its own short lines ("retbuffer empty",
// "Integrity Failed"), which stay as they are; what the member is shown does
// not change.
#pragma once

#include <string>
#include <string_view>

#include "client/server/reply_integrity.h"
#include "platform/base/win_types.h"

namespace client::server {

// Why a reply failed its check: the word, or else the reply's "|sid|" field
// (`replyHasCode`).
std::wstring IntegrityFailureWords(ServiceWordState word, bool replyHasCode);

// Why nothing came back from `host` (the "AppURL" setting): the transfer's
// WinInet error (0: the exchange completed but brought no reply text), and
// the "ServiceCAFile" setting as it stands (`caFile` empty: not set;
// `caFileReadable`: it names a file this process can read).
struct TransportFailure {
  DWORD error = 0;
  std::wstring host;
  std::wstring caFile;
  bool caFileReadable = false;
};
std::wstring TransportFailureWords(const TransportFailure& failure);

// The same for the installed settings and `error`.
std::wstring TransportFailureWordsNow(DWORD error);

}  // namespace client::server
