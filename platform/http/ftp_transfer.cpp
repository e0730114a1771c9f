#include "platform/http/ftp_transfer.h"

#include <string_view>

#include "platform/http/curl_easy.h"

namespace platform::http {
namespace {

struct Download {
  BodySink* sink = nullptr;
  bool sinkFailed = false;
};

struct Upload {
  BodySource* source = nullptr;
  bool sourceFailed = false;
};

std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const std::size_t length = size * count;
  if (length > 0 && !download->sink->Write(data, length)) {
    download->sinkFailed = true;
    return 0;
  }
  return length;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::ptrdiff_t got = upload->source->Read(buffer, size * count);
  if (got < 0) {
    upload->sourceFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<std::size_t>(got);
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

// Only escaped paths and plain host names go into the URL; the login travels
// beside it, so no character of a password can change what the URL means.
bool IsUsable(const FtpLocation& location) {
  if (location.host.empty() || location.port == 0) return false;
  for (char c : location.host) {
    if (!IsHostCharacter(c)) return false;
  }
  if (location.path.size() < 2 || location.path.front() != '/' || location.path.back() == '/') return false;
  for (char c : location.path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return true;
}

bool Prepare(CURL* curl, const FtpLocation& location, std::string& url) {
  url = "ftp://" + location.host + ":" + std::to_string(location.port) + location.path;
  bool ok = detail::ApplyCommonOptions(curl, location.timeouts);
  ok = ok && curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp") == CURLE_OK;
  // "-": listen for the data connection on the control connection's address.
  ok = ok && curl_easy_setopt(curl, CURLOPT_FTPPORT, "-") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L) == CURLE_OK;
  if (ok && !location.user.empty()) {
    ok = curl_easy_setopt(curl, CURLOPT_USERNAME, location.user.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PASSWORD, location.password.c_str()) == CURLE_OK;
  }
  return ok;
}

}  // namespace

DWORD FtpDownload(const FtpLocation& location, BodySink& sink) {
  if (!IsUsable(location)) return ERROR_INTERNET_INVALID_URL;
  detail::EasyHandle handle = detail::NewEasyHandle();
  if (!handle) return ERROR_INTERNET_INTERNAL_ERROR;
  CURL* curl = handle.get();
  Download download{&sink};
  std::string url;
  bool ok = Prepare(curl, location, url);
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download) == CURLE_OK;
  if (!ok) return ERROR_INTERNET_INTERNAL_ERROR;
  const CURLcode code = curl_easy_perform(curl);
  if (download.sinkFailed) return ERROR_INTERNET_OPERATION_CANCELLED;
  return detail::ToWinInetError(code);
}

DWORD FtpUpload(const FtpLocation& location, BodySource& source) {
  if (!IsUsable(location)) return ERROR_INTERNET_INVALID_URL;
  detail::EasyHandle handle = detail::NewEasyHandle();
  if (!handle) return ERROR_INTERNET_INTERNAL_ERROR;
  CURL* curl = handle.get();
  Upload upload{&source};
  std::string url;
  bool ok = Prepare(curl, location, url);
  ok = ok && curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_READFUNCTION, &OnRead) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_READDATA, &upload) == CURLE_OK;
  if (!ok) return ERROR_INTERNET_INTERNAL_ERROR;
  const CURLcode code = curl_easy_perform(curl);
  if (upload.sourceFailed) return ERROR_INTERNET_OPERATION_CANCELLED;
  return detail::ToWinInetError(code);
}

}  // namespace platform::http
