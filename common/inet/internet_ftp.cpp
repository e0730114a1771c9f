// The FTP operations of CInternetAccess.
#include "common/inet/internet_access.h"

#include <optional>

#include "common/inet/local_file.h"
#include "common/inet/response_headers.h"
#include "common/inet/url_parts.h"
#include "common/text/compare.h"
#include "common/text/conversions.h"
#include "platform/http/ftp_transfer.h"

namespace common::inet {
namespace {

struct FtpLogin {
  std::wstring user;
  std::wstring password;
};

// Trims the server text, drops a leading "ftp:" and "//", and takes a
// "user:password@" in front of the host as the login of this call.
std::wstring PrepareServerText(std::wstring_view server, FtpLogin& login) {
  std::wstring_view text = TrimWhiteSpace(server);
  if (text.size() >= 4 && text::EqualsNoCase(text.substr(0, 4), L"ftp:")) text.remove_prefix(4);
  if (text.starts_with(L"//")) text.remove_prefix(2);
  const std::size_t colon = text.find(L':');
  const std::size_t at = text.find(L'@');
  if (colon != std::wstring_view::npos && at != std::wstring_view::npos && colon > 0 && colon < at) {
    login.user = std::wstring(text.substr(0, colon));
    login.password = std::wstring(text.substr(colon + 1, at - colon - 1));
    text.remove_prefix(at + 1);
  }
  return std::wstring(text);
}

platform::http::FtpLocation MakeLocation(const CInternetAccess& access, const UrlParts& parts, const FtpLogin& login,
                                         std::string path) {
  platform::http::FtpLocation location;
  location.host = text::WideToNarrowString(parts.host);
  location.port = parts.port;
  location.path = std::move(path);
  // A login written into the server text ("user@host") is the URL's own.
  const FtpLogin& used = parts.user.empty() ? login : FtpLogin{parts.user, parts.password};
  location.user = text::WideToNarrowString(used.user);
  location.password = text::WideToNarrowString(used.password);
  location.timeouts = {access.m_ConnectTimeoutMs, access.m_ReceiveTimeoutMs, access.m_TransferTimeoutMs};
  return location;
}

// The status of a failed connection or login, as the system's FTP errors map.
std::int32_t StatusOfFtpError(DWORD error) {
  switch (error) {
    case 0:
      return CInternetAccess::kSuccess;
    case ERROR_INTERNET_TIMEOUT:
      return CInternetAccess::kTimedOut;
    case ERROR_INTERNET_EXTENDED_ERROR:
      return CInternetAccess::kNotFound;
    case ERROR_INTERNET_INVALID_URL:
      return CInternetAccess::kInvalidUrl;
    case ERROR_INTERNET_INCORRECT_USER_NAME:
    case ERROR_INTERNET_INCORRECT_PASSWORD:
    case ERROR_INTERNET_LOGIN_FAILURE:
      return CInternetAccess::kNotAuthorized;
    default:
      return CInternetAccess::kConnectionFailed;
  }
}

}  // namespace

bool CInternetAccess::FtpDownload(std::wstring_view server, std::wstring_view remoteFolder,
                                  std::wstring_view remoteFile, std::wstring_view localPath, std::int32_t& status,
                                  std::wstring& statusText) {
  status = kSuccess;
  CLocalFile file;
  try {
    if (server.empty() || remoteFile.empty() || localPath.empty()) {
      status = kInvalidParameter;
    } else {
      FtpLogin login{m_User, m_Password};
      std::wstring url = L"ftp://" + PrepareServerText(server, login);
      if (url.back() != L'/') url.push_back(L'/');
      if (!remoteFolder.empty()) {
        url += remoteFolder.starts_with(L'/') ? remoteFolder.substr(1) : remoteFolder;
        if (url.back() != L'/') url.push_back(L'/');
      }
      url += remoteFile;

      if (!file.Create(localPath, true)) {
        status = kDiskFileError;
      } else if (const std::optional<UrlParts> parts = ParseUrl(url); !parts) {
        status = kInvalidUrl;
      } else {
        CFileBodySink sink(file, localPath, 0);
        const DWORD error = platform::http::FtpDownload(MakeLocation(*this, *parts, login, EscapePath(parts->object)), sink);
        const bool closed = file.Close();
        if (sink.writeFailed() || !closed) {
          status = kFileErrorBase + static_cast<std::int32_t>(file.Cause());
        } else {
          status = StatusOfFtpError(error);
        }
      }
    }
  } catch (...) {
    status = kConnectionFailed;
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

bool CInternetAccess::FtpUpload(std::wstring_view server, std::wstring_view remoteFolder, std::wstring_view localPath,
                                std::wstring_view remoteFile, std::int32_t& status, std::wstring& statusText) {
  status = kSuccess;
  CLocalFile file;
  try {
    if (server.empty() || localPath.empty() || remoteFile.empty()) {
      status = kInvalidParameter;
    } else if (!CLocalFile::Exists(localPath)) {
      status = kNotFound;
    } else {
      FtpLogin login{m_User, m_Password};
      const std::optional<UrlParts> parts = ParseUrl(L"ftp://" + PrepareServerText(server, login));
      // The server text names a host (and port) only; anything more cannot be connected to.
      if (!parts || !(parts->object.empty() || parts->object == L"/")) {
        status = kConnectionFailed;
      } else if (!file.OpenForReading(localPath)) {
        status = kConnectionFailed;
      } else {
        std::wstring path = L"/";
        if (!remoteFolder.empty()) {
          path += remoteFolder;
          if (path.back() != L'/') path.push_back(L'/');
        }
        path += remoteFile;
        CFileBodySource source(file);
        const DWORD error = platform::http::FtpUpload(MakeLocation(*this, *parts, login, EscapePath(path)), source);
        // After the login, a refused folder change or store is a failed step, not a missing file.
        status = error == ERROR_INTERNET_EXTENDED_ERROR ? kConnectionFailed : StatusOfFtpError(error);
      }
    }
  } catch (...) {
    status = kConnectionFailed;
  }
  statusText = GetStatusText(status);
  return status == kSuccess;
}

}  // namespace common::inet
