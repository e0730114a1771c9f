// Downloads and uploads of one file by FTP, each on a control connection of
// its own that is closed before the call returns. Data connections are active
// (the server connects back), and the folder is changed with one CWD of the
// whole folder path before the file is fetched or stored in binary mode.
// Nothing here writes a log line, so the password never reaches one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "platform/http/transfer_types.h"

namespace platform::http {

struct FtpLocation {
  std::string host;  // a name, a dotted address or a bracketed IPv6 address
  std::uint16_t port = 21;
  // The file's path as in an ftp URL: "/" then the folder (relative to the
  // login folder; a second "/" makes it absolute), "/" and the file name, with
  // every byte outside letters, digits and "-._~/" escaped as %XX.
  std::string path;
  std::string user;  // empty: anonymous
  std::string password;
  Timeouts timeouts;
};

// Fetches the file into `sink` (Begin is not called). 0 on success, else a
// WinInet error number: ERROR_INTERNET_LOGIN_FAILURE for a refused login,
// ERROR_INTERNET_EXTENDED_ERROR when the server refuses the folder or the file,
// ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_INVALID_URL for a host or path that
// cannot be used, ERROR_INTERNET_CANNOT_CONNECT, ...
DWORD FtpDownload(const FtpLocation& location, BodySink& sink);

// Stores the bytes of `source` as the file; the errors are those of
// FtpDownload.
DWORD FtpUpload(const FtpLocation& location, BodySource& source);

}  // namespace platform::http
