// CInternetAccess: a small HTTP and FTP client. It fetches a URL into a text
// or a local file, sends HEAD requests and reads the response headers into a
// table, posts URL-encoded forms, and downloads and uploads files by FTP.
// Every outcome is a small status number with a fixed text (GetStatusText);
// nothing is ever thrown to the caller and nothing is logged.
//
// The settings are public and set before an operation. Each operation opens
// its own connection and closes it, with its local file, before it returns;
// the object has no lock and serves one thread at a time.
//
// HTTP operations take only "http" URLs (a server's redirect may still lead
// to https, where certificates are checked). Server and proxy credentials
// travel as Basic authorization headers built from the settings; the proxy's
// header goes to the proxy alone and only when a proxy is used. HTTP
// operations go through m_Proxy when it is set, else through the proxy that
// the desktop's and the environment's settings name for the URL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace common::inet {

class CInternetAccess {
 public:
  // Status numbers of every operation.
  static constexpr std::int32_t kSuccess = 0;
  static constexpr std::int32_t kInvalidUrl = 1;
  static constexpr std::int32_t kInvalidParameter = 2;
  static constexpr std::int32_t kConnectionFailed = 3;
  static constexpr std::int32_t kTimedOut = 4;
  static constexpr std::int32_t kNotFound = 5;
  static constexpr std::int32_t kNotAuthorized = 6;
  static constexpr std::int32_t kDiskFileError = 7;
  // A file error while a download is written: this plus the file error's cause.
  static constexpr std::int32_t kFileErrorBase = 100;

  static constexpr int kMaxHeaders = 100;

  CInternetAccess() = default;

  // --- Settings ---
  BOOL m_UseCache = FALSE;    // FALSE: GetUrl asks every cache for a fresh copy
  BOOL m_WriteCache = FALSE;  // kept for callers; there is no local cache to keep out of
  DWORD m_Context = 0;        // counts the GetUrl and GetUrlToFile calls
  std::wstring m_ProxyAuthScheme;  // only the exact text "basic" sends proxy credentials
  std::wstring m_ProxyUser;
  std::wstring m_ProxyPassword;
  std::wstring m_User;      // HTTP Basic authentication and FTP login
  std::wstring m_Password;
  std::wstring m_Agent = L"Mozilla";
  // "host:port" of the HTTP proxy to use; empty: the proxy of the desktop's
  // and the environment's settings (http_proxy, no_proxy, ...), or a direct
  // connection when they name none.
  std::wstring m_Proxy;
  // Time-outs of every transfer; 0 counts as the default (30 s, 30 s, 10 min).
  DWORD m_ConnectTimeoutMs = 30000;
  DWORD m_ReceiveTimeoutMs = 30000;  // longest stretch without a byte; whole seconds
  DWORD m_TransferTimeoutMs = 600000;

  // --- The last GetResponseHeaders ---
  std::wstring m_RawHeaders;     // of the last one that succeeded
  std::int32_t m_HeaderCount = 0;  // entries filled; never more than kMaxHeaders are read
  std::array<std::wstring, kMaxHeaders> m_HeaderNames;   // as received
  std::array<std::wstring, kMaxHeaders> m_HeaderValues;  // trimmed; entry i belongs to name i

  // --- Operations: each sets `status` and `statusText` and returns status == 0 ---

  // GET; the body (ANSI) into `result`. An empty URL is refused (2). On an
  // HTTP status of 400 or above `result` is left as it was; after a failed
  // transfer it holds what arrived before the failure.
  bool GetUrl(std::wstring_view url, std::wstring& result, std::int32_t& status, std::wstring& statusText);
  // GET; the body into `localPath`, which is created (or emptied) only when
  // the HTTP status is below 400 (7 when it cannot be); a write failure gives
  // 100 + its cause.
  bool GetUrlToFile(std::wstring_view url, std::wstring_view localPath, std::int32_t& status,
                    std::wstring& statusText);
  // HEAD without the authorization headers. `result`: the (empty) body, or the
  // raw response headers when the HTTP status is 400 or above.
  bool HeadUrl(std::wstring_view url, std::wstring& result, std::int32_t& status, std::wstring& statusText);
  // HEAD as HeadUrl; the raw response headers into `result` whatever the HTTP
  // status, and on success into m_RawHeaders and the header table.
  bool GetResponseHeaders(std::wstring_view url, std::wstring& result, std::int32_t& status,
                          std::wstring& statusText);
  // The value of the first table entry whose name equals `name` ignoring case
  // (a trailing ":" of `name` is ignored). `value` is emptied first.
  bool GetHeaderValue(std::wstring_view name, std::wstring& value) const;
  // POST of the URL-encoded form (the low 8 bits of each character) with the
  // form content type, the request headers and the host name as Referer.
  bool PostForm(std::wstring_view url, std::wstring_view form, std::wstring& result, std::int32_t& status,
                std::wstring& statusText);
  // POST as PostForm without a Referer; the body into `localPath`. A scheme
  // other than http gives 3 here.
  bool PostFormToFile(std::wstring_view url, std::wstring_view form, std::wstring_view localPath,
                      std::int32_t& status, std::wstring& statusText);
  // Fetches "ftp://[login@]server/[folder/]file" into `localPath`. `server`
  // may start with "ftp://" and carry "user:password@", which then replaces
  // m_User and m_Password for this call, and ":port" after the host.
  bool FtpDownload(std::wstring_view server, std::wstring_view remoteFolder, std::wstring_view remoteFile,
                   std::wstring_view localPath, std::int32_t& status, std::wstring& statusText);
  // Stores `localPath` as `remoteFile` in `remoteFolder` (changed to first
  // when not empty). `server` as for FtpDownload. A missing local file gives 5
  // without connecting.
  bool FtpUpload(std::wstring_view server, std::wstring_view remoteFolder, std::wstring_view localPath,
                 std::wstring_view remoteFile, std::int32_t& status, std::wstring& statusText);

  // --- Helpers ---

  // Finds "HTTP/1.0 " (else "HTTP Error ") and reads the 3 characters after
  // it as the code; the text is GetHttpStatusText of it. False, code 0 and an
  // empty text when neither occurs.
  static bool ParseHttpStatusLine(std::wstring_view text, std::int32_t& code, std::wstring& statusText);
  // The host name of the prepared URL; empty when it does not parse.
  static std::wstring GetServerFromUrl(std::wstring_view url);
  // The folder of the URL's path, ending in "/"; empty when it does not parse.
  static std::wstring GetUrlFolder(std::wstring_view url);
  // "Accept: */*", then the proxy's and the server's Basic authorization
  // lines when set, each ending in "\r\n", then an empty line.
  std::wstring BuildRequestHeaders() const;
  // Standard Base64 of the low 8 bits of each character.
  static std::wstring EncodeBase64(std::wstring_view text);
  static std::wstring GetStatusText(std::int32_t status);
  static std::wstring GetHttpStatusText(std::int32_t code);

  // The URL as every operation reads it: trimmed, with "http:" put in front of
  // one that holds no ":" and begins with "/", else "http://".
  static std::wstring PrepareUrl(std::wstring_view url);
};

}  // namespace common::inet
