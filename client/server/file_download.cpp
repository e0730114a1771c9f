#include "client/server/file_download.h"

#include <filesystem>
#include <fstream>

#include "client/server/transfer_settings.h"
#include "client/server/web_transport.h"
#include "common/inet/url_parts.h"
#include "platform/http/http_transfer.h"
#include "platform/text/codec.h"
#include "platform/text/random_bytes.h"

namespace client::server {
namespace {

namespace fs = std::filesystem;

// Writes a 200 answer's body to the temporary file; anything else is declined
// before a file is made.
class FileSink : public platform::http::BodySink {
 public:
  explicit FileSink(fs::path path) : m_path(std::move(path)) {}

  bool Begin(int status) override {
    m_status = status;
    if (status != 200) return false;
    m_file.open(m_path, std::ios::binary | std::ios::trunc);
    m_opened = m_file.is_open();
    return m_opened;
  }
  bool Write(const char* data, std::size_t size) override {
    m_file.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(m_file);
  }
  // True when the file was made and every byte reached it.
  bool Finish() {
    if (!m_opened) return false;
    m_file.close();
    return !m_file.fail();
  }
  int status() const { return m_status; }
  bool opened() const { return m_opened; }

 private:
  fs::path m_path;
  std::ofstream m_file;
  int m_status = 0;
  bool m_opened = false;
};

std::wstring TemporarySuffix() {
  unsigned char bytes[8] = {};
  platform::text::FillRandomBytes(bytes, sizeof bytes);
  std::wstring suffix = L".part-";
  for (unsigned char b : bytes) {
    constexpr wchar_t kHex[] = L"0123456789abcdef";
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xF]);
  }
  return suffix;
}

fs::path ToPath(const std::wstring& text) { return fs::path(platform::text::WideToUtf8(text)); }

}  // namespace

bool IsSafeDownloadName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::wstring DownloadNameFromUrl(std::wstring_view url) {
  const auto parts = common::inet::ParseUrl(url);
  if (!parts) return std::wstring();
  std::wstring_view path = parts->object;
  path = path.substr(0, path.find_first_of(L"?#"));
  const std::size_t slash = path.rfind(L'/');
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

bool DownloadUrlToFile(std::wstring_view url, const std::wstring& folder, std::wstring& fileName) {
  const auto parts = common::inet::ParseUrl(url);
  if (!parts || (parts->scheme != L"http" && parts->scheme != L"https")) return false;
  const std::wstring name = fileName.empty() ? DownloadNameFromUrl(url) : fileName;
  if (!IsSafeDownloadName(name)) return false;
  fileName = name;

  const fs::path target = ToPath(folder) / ToPath(name);
  const fs::path temporary = ToPath(folder) / ToPath(L"." + name + TemporarySuffix());
  platform::http::HttpRequest request = MakeServiceRequest(common::inet::ToRequestUrl(*parts));
  request.headers = std::string(kFormContentType) + "\r\n";
  FileSink sink(temporary);
  const platform::http::HttpResponse response = platform::http::PerformHttp(request, &sink);
  const bool complete = sink.Finish() && response.error == 0 && response.status == 200;
  std::error_code ec;
  if (complete) {
    fs::rename(temporary, target, ec);
    if (!ec) return true;
  }
  if (sink.opened()) fs::remove(temporary, ec);
  return false;
}

}  // namespace client::server
