#include "client/requests/youtube_checker.h"

#include "client/server/transfer_settings.h"
#include "client/settings/session_facade.h"
#include "common/text/compare.h"
#include "common/xml/xml.h"
#include "common/xml/xml_node.h"
#include "platform/http/http_transfer.h"
#include "platform/pipe/held_answers.h"
#include "platform/text/codec.h"

namespace client::requests {
namespace {

// The feed's elements are found by their qualified names, whatever
// namespaces the feed declares.
constexpr const wchar_t* kRestrictedQuery =
    L"//*[name()='media:group']/*[name()='media:rating'][text() = '1']";
constexpr const wchar_t* kKeywordsQuery = L"//*[name()='media:group']/*[name()='media:keywords']";
constexpr const wchar_t* kTitleQuery = L"/*[name()='entry']/*[name()='title']";
constexpr const wchar_t* kContentQuery = L"/*[name()='entry']/*[name()='content']";
constexpr const wchar_t* kThumbnailQuery = L"//*[name()='media:group']/*[name()='media:thumbnail']";

constexpr std::size_t kContentLimit = 250;

constexpr const wchar_t* kUserPageTitle = L"YouTube User Page";
constexpr const wchar_t* kUserPageDescription =
    L"This is a YouTube user page that contains inappropriate content for some users.";

class TextSink : public platform::http::BodySink {
 public:
  bool Begin(int) override { return true; }
  bool Write(const char* data, std::size_t size) override {
    m_bytes.append(data, size);
    return true;
  }
  const std::string& Bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// The queries are absolute, so any element serves as their context; the
// first in document order is the root element, also when an XML declaration
// comes before it.
CXMLNode* Select(CXML& document, const wchar_t* query) {
  const std::vector<CXMLNode*> handles = document.GetHandles();
  return handles.empty() ? nullptr : document.SelectSingleNode(handles.front(), query);
}

std::wstring TextOf(CXML& document, const wchar_t* query) {
  CXMLNode* node = Select(document, query);
  return node == nullptr ? std::wstring() : node->GetText();
}

std::wstring Trimmed(std::wstring_view text) {
  constexpr std::wstring_view kSpace = L" \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::wstring_view::npos) return std::wstring();
  return std::wstring(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// "http://", the www host, "/watch?v=" and at least one of [0-9A-Za-z_],
// anywhere in the 8-bit text of the URL.
bool HasWatchAddress(const std::string& url, const std::string& wwwHost) {
  const std::string prefix = "http://" + wwwHost + "/watch?v=";
  for (std::size_t at = url.find(prefix); at != std::string::npos; at = url.find(prefix, at + 1)) {
    const std::size_t next = at + prefix.size();
    if (next >= url.size()) return false;
    const unsigned char c = static_cast<unsigned char>(url[next]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  }
  return false;
}

}  // namespace

std::string EscapePathSegment(const std::wstring& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : platform::text::WideToUtf8(text)) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    // "." and ".." alone would still climb the path.
    if (unreserved && !(c == '.' && (text == L"." || text == L".."))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

CYouTubeChecker::CYouTubeChecker(VideoSiteConfig config, KeywordMatcher matcher)
    : m_config(std::move(config)), m_matcher(std::move(matcher)) {
  if (!m_matcher) m_matcher = [](const std::wstring& text) { return settings::Session_MatchKeyword(text); };
}

bool CYouTubeChecker::CheckUrl(const std::wstring& url, std::wstring& title, std::wstring& description,
                               std::wstring& thumbnail) {
  const std::wstring userMarker = m_config.domain + L"/user";
  const bool videoPage = url.find(m_config.domain + L"/watch?") != std::wstring::npos ||
                         url.find(m_config.domain + L"/v/") != std::wstring::npos ||
                         url.find(L"video_id=") != std::wstring::npos;
  const bool userPage = url.find(userMarker) != std::wstring::npos;
  if (!videoPage && !userPage) return false;
  if (userPage) return CheckUserPage(url, title, description, thumbnail);
  return CheckVideoPage(url, title, description, thumbnail);
}

bool CYouTubeChecker::CheckVideoPage(const std::wstring& url, std::wstring& title, std::wstring& description,
                                     std::wstring& thumbnail) {
  if (!HasWatchAddress(platform::text::WideToCp1252(url), platform::text::WideToUtf8(m_config.wwwHost))) return true;
  const std::wstring id = GetVideoId(url);
  if (common::text::EqualsNoCase(id, L"INVALID")) return true;
  CXML document;
  if (!LoadFeed(document, FetchFeed("/feeds/api/videos/" + EscapePathSegment(id)))) return true;
  title = GetTitle(document);
  description = GetContent(document);
  thumbnail = GetThumbnail(document);
  return IsRestricted(document) || KeywordsMatch(document);
}

bool CYouTubeChecker::CheckUserPage(const std::wstring& url, std::wstring& title, std::wstring& description,
                                    std::wstring& thumbnail) {
  title = kUserPageTitle;
  description = kUserPageDescription;
  const std::wstring user = GetUserName(url);
  if (user.empty()) return true;
  title += L": " + user;
  CXML document;
  if (!LoadFeed(document, FetchFeed("/feeds/api/users/" + EscapePathSegment(user) + "/uploads"))) return true;
  if (IsRestricted(document) || AnyKeywordsMatch(document)) return true;
  title.clear();
  description.clear();
  thumbnail.clear();
  return false;
}

std::wstring CYouTubeChecker::GetVideoId(const std::wstring& url) {
  for (const std::wstring_view marker : {L"watch?v=", L"/v/", L"video_id="}) {
    const std::size_t at = url.find(marker);
    if (at == std::wstring::npos) continue;
    const std::size_t start = at + marker.size();
    const std::size_t amp = url.find(L'&', start);
    // An "&" right at the start does not end the id.
    if (amp == std::wstring::npos || amp == start) return url.substr(start);
    return url.substr(start, amp - start);
  }
  return L"INVALID";
}

std::wstring CYouTubeChecker::GetUserName(const std::wstring& url) {
  const std::size_t at = url.find(L"user/");
  if (at == std::wstring::npos) return std::wstring();
  const std::size_t start = at + 5;
  const std::size_t query = url.find(L'?', start);
  return url.substr(start, query == std::wstring::npos ? std::wstring::npos : query - start);
}

std::wstring CYouTubeChecker::FetchFeed(const std::string& path) {
  platform::http::HttpRequest request = server::MakeServiceRequest("https://" + m_config.feedHost + path);
  request.headers = "Content-Type: application/x-www-form-urlencoded\r\n";
  request.timeouts.connectMs = m_config.connectTimeoutMs;
  request.timeouts.receiveMs = m_config.stallTimeoutMs;
  request.timeouts.transferMs = m_config.transferTimeoutMs;
  TextSink sink;
  // The feed may take its time: an answer held for this question's does
  // not wait for it.
  platform::pipe::SendHeldAnswers();
  m_lastFetchError = platform::http::PerformHttp(request, &sink).error;
  if (m_lastFetchError != 0) return std::wstring();
  std::wstring text;
  const std::string& bytes = sink.Bytes();
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    text += platform::text::Utf8ToWide(std::string_view(bytes).substr(start, end - start));
    text += L'\n';
    start = end + 1;
  }
  return text;
}

bool CYouTubeChecker::LoadFeed(CXML& document, const std::wstring& text) {
  if (!text.starts_with(L"<?xml")) return false;
  document.LoadXml(text.c_str());
  return true;
}

bool CYouTubeChecker::IsRestricted(CXML& document) { return Select(document, kRestrictedQuery) != nullptr; }

bool CYouTubeChecker::KeywordsMatch(CXML& document) {
  CXMLNode* node = Select(document, kKeywordsQuery);
  return node != nullptr && MatchKeywordList(node->GetText());
}

bool CYouTubeChecker::AnyKeywordsMatch(CXML& document) {
  for (int n = 1;; ++n) {
    const std::wstring query = L"(" + std::wstring(kKeywordsQuery) + L")[" + std::to_wstring(n) + L"]";
    CXMLNode* node = Select(document, query.c_str());
    if (node == nullptr) return false;
    if (MatchKeywordList(node->GetText())) return true;
  }
}

bool CYouTubeChecker::MatchKeywordList(const std::wstring& keywords) {
  bool first = true;
  std::size_t start = 0;
  while (start <= keywords.size()) {
    std::size_t comma = keywords.find(L',', start);
    if (comma == std::wstring::npos) comma = keywords.size();
    if (comma > start) {
      const std::wstring_view part = std::wstring_view(keywords).substr(start, comma - start);
      if (m_matcher(first ? std::wstring(part) : Trimmed(part))) return true;
      first = false;
    }
    start = comma + 1;
  }
  return false;
}

std::wstring CYouTubeChecker::GetTitle(CXML& document) { return TextOf(document, kTitleQuery); }

std::wstring CYouTubeChecker::GetContent(CXML& document) {
  std::wstring content = TextOf(document, kContentQuery);
  if (content.size() <= kContentLimit) return content;
  content.resize(kContentLimit);
  if (const std::size_t blank = content.rfind(L' '); blank != std::wstring::npos) content.resize(blank);
  return content + L"...";
}

std::wstring CYouTubeChecker::GetThumbnail(CXML& document) {
  CXMLNode* node = Select(document, kThumbnailQuery);
  return node == nullptr ? std::wstring() : node->GetAttribute(L"url");
}

bool ShouldBlockYouTube(const std::wstring& url) {
  std::wstring title, description, thumbnail;
  return CYouTubeChecker().CheckUrl(url, title, description, thumbnail);
}

bool ShouldBlockYouTube(const std::wstring& url, const settings::VideoPageChecks& videoPages) {
  const settings::VideoPageCheck* page = videoPages.Find(url);
  return page == nullptr || page->block;
}

}  // namespace client::requests
