#include "client/usagelog/usage_record.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "client/settings/session_facade.h"
#include "client/settings/session_hooks.h"
#include "client/usagelog/url_record.h"

namespace client::usagelog {
namespace {

constexpr wchar_t kRecordAppMark = L'\u00F0';   // between program and description
constexpr wchar_t kRecordTextMark = L'\u00FD';  // before each free text
constexpr wchar_t kRecordAppPrefix[] = L"AB:";

wchar_t Flag(bool blocked) { return blocked ? L'-' : L'+'; }
wchar_t Direction(bool inbound) { return inbound ? L'i' : L'o'; }

// A signed decimal number as std::to_wstring writes it, without the wide
// printf that goes through (records are made and written once per URL
// decision).
void AppendDecimal(std::wstring& out, std::int64_t number) {
  const bool negative = number < 0;
  std::uint64_t value = negative ? ~static_cast<std::uint64_t>(number) + 1 : static_cast<std::uint64_t>(number);
  wchar_t digits[24];
  wchar_t* const end = digits + std::size(digits);
  wchar_t* at = end;
  do {
    *--at = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative) *--at = L'-';
  out.append(at, end);
}

std::wstring MaskText(std::optional<std::uint64_t> mask) {
  if (!mask) return L"ovr";
  std::wstring text;
  AppendDecimal(text, static_cast<std::int64_t>(*mask));
  return text;
}

// The fields every line begins with after its flag: time and user.
std::wstring Stamp(std::int64_t time, const std::wstring& user) {
  std::wstring stamp;
  stamp.reserve(21 + user.size());
  AppendDecimal(stamp, time);
  stamp += L' ';
  stamp += user;
  return stamp;
}

// An "xn--" label somewhere in the text (its two usual spellings).
bool HasEncodedLabel(const std::wstring& text) {
  return text.find(L"xn--", 0, 4) != std::wstring::npos || text.find(L"XN--", 0, 4) != std::wstring::npos;
}

thread_local ScopedRecordStamp* t_stamp = nullptr;

}  // namespace

ScopedRecordStamp::ScopedRecordStamp(std::wstring userName, std::int64_t time)
    : m_userName(std::move(userName)), m_time(time), m_outer(t_stamp) {
  t_stamp = this;
}

ScopedRecordStamp::~ScopedRecordStamp() { t_stamp = m_outer; }

std::wstring CUsageLogRequest::RemoveLineBreaks(const std::wstring& text) {
  std::wstring copy = text;
  for (wchar_t& c : copy) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return copy;
}

CUsageLogRequest::CUsageLogRequest(UsageLogKind kind) : m_kind(kind) {
  if (t_stamp) {
    m_userName = t_stamp->m_userName;
    m_time = t_stamp->m_time;
  } else {
    m_userName = settings::Session_GetUserName();
    // The clock counts 32-bit seconds; inside, times are 64-bit.
    m_time = static_cast<std::int64_t>(settings::HookClientClock());
  }
}

void CUsageLogRequest::SetStamp(std::wstring userName, std::int64_t time) {
  m_userName = std::move(userName);
  m_time = time;
}

std::wstring CUsageLogRequest::FormatLine() const {
  // A URL, address or category text from the wire must never start a line
  // of its own in the parent's reports, so no field keeps a line break.
  std::wstring line = FormatBody();
  for (wchar_t& c : line) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  line += L'\n';
  return line;
}

CUsageLogRequestApp::CUsageLogRequestApp(const std::wstring& program, const std::wstring& description, bool blocked)
    : CUsageLogRequest(UsageLog_App),
      m_program(RemoveLineBreaks(program)),
      m_description(RemoveLineBreaks(description)),
      m_blocked(blocked) {}

std::wstring CUsageLogRequestApp::FormatBody() const {
  std::wstring line = Flag(m_blocked) + (L' ' + Stamp(m_time, m_userName)) + L" app ";
  if (!m_program.starts_with(kRecordAppPrefix)) line += kRecordAppPrefix;
  line += m_program;
  line += kRecordAppMark;
  line += m_description;
  return line;
}

CUsageLogRequestEmail::CUsageLogRequestEmail() : CUsageLogRequest(UsageLog_Email) {}

std::wstring CUsageLogRequestEmail::FormatBody() const {
  return L"$ " + Stamp(m_time, m_userName) + L' ' + Flag(m_blocked) + L' ' + Direction(m_inbound) + L' ' +
         kRecordTextMark + m_address;
}

CUsageLogRequestIM::CUsageLogRequestIM(bool inbound, std::int32_t network, const std::wstring& peer,
                                       const std::wstring& message)
    : CUsageLogRequest(UsageLog_IM),
      m_inbound(inbound),
      m_network(network),
      m_message(RemoveLineBreaks(message)),
      m_peer(RemoveLineBreaks(peer)) {
  m_message.erase(0, std::min(m_message.find_first_not_of(L' '), m_message.size()));
}

std::wstring CUsageLogRequestIM::FormatBody() const {
  return L"@ " + Stamp(m_time, m_userName) + L' ' + IMNetworkName(m_network) + L' ' + Direction(m_inbound) + L' ' +
         kRecordTextMark + m_peer + kRecordTextMark + m_message;
}

CUsageLogRequestKeyword::CUsageLogRequestKeyword() : CUsageLogRequest(UsageLog_Keyword) {}

std::wstring CUsageLogRequestKeyword::FormatBody() const {
  return Flag(m_blocked) + (L' ' + Stamp(m_time, m_userName)) + L" kwd " + FormatLogURL(m_url);
}

CUsageLogRequestMedia::CUsageLogRequestMedia(const CUrlRecord& url, bool blocked, std::optional<std::uint64_t> mask,
                                             const CMediaInfo& media)
    : CUsageLogRequest(UsageLog_Media),
      m_url(url),
      m_blocked(blocked),
      m_mask(mask.value_or(0)),
      m_maskText(MaskText(mask)),
      m_media(media) {
  m_media.EscapeForLog();
}

std::wstring CUsageLogRequestMedia::FormatBody() const {
  std::wstring line = L"* ";
  line += Flag(m_blocked);
  // Escaping again changes nothing in details kept in their log form, and
  // puts records read back from a line (which hold the plain texts) into it.
  CMediaInfo media = m_media;
  media.EscapeForLog();
  line += L' ' + Stamp(m_time, m_userName) + L' ' + m_maskText + L' ' + m_url.raw + L' ' +
          std::to_wstring(media.m_Kind);
  for (const std::wstring* text :
       {&media.m_Text4, &media.m_Text5, &media.m_Text6, &media.m_Text1, &media.m_Text2, &media.m_Text3}) {
    line += L' ';
    line += *text;
  }
  return line;
}

CUsageLogRequestPost::CUsageLogRequestPost(const CUrlRecord& url, const std::wstring& keyword, const std::wstring& data)
    : CUsageLogRequest(UsageLog_Post), m_url(url), m_data(RemoveLineBreaks(data)), m_keyword(keyword) {}

std::wstring CUsageLogRequestPost::FormatBody() const {
  return L"~ " + Stamp(m_time, m_userName) + L' ' + kRecordTextMark + FormatLogURL(m_url) + kRecordTextMark + m_keyword +
         kRecordTextMark + m_data;
}

CUsageLogRequestProtocol::CUsageLogRequestProtocol(const std::wstring& name, bool blocked)
    : CUsageLogRequest(UsageLog_Protocol), m_name(RemoveLineBreaks(name)), m_blocked(blocked) {}

std::wstring CUsageLogRequestProtocol::FormatBody() const {
  return Flag(m_blocked) + (L' ' + Stamp(m_time, m_userName)) + L" app AB:prt," + m_name;
}

CUsageLogRequestURL::CUsageLogRequestURL(CUrlRecord url, bool blocked, std::optional<std::uint64_t> mask)
    : CUsageLogRequest(UsageLog_URL),
      m_url(std::move(url)),
      m_blocked(blocked),
      m_mask(mask.value_or(0)),
      m_maskText(MaskText(mask)) {}

std::wstring CUsageLogRequestURL::FormatBody() const {
  // Written into one buffer: this line is made for every page visited.
  std::wstring decoded;
  const std::wstring* url = &m_url.raw;
  if (HasEncodedLabel(m_url.raw)) {
    decoded = FormatLogURL(m_url);
    url = &decoded;
  }
  std::wstring line;
  // Room for the line feed FormatLine adds, too.
  line.reserve(2 + 21 + 1 + m_userName.size() + 1 + m_maskText.size() + 1 + url->size() + 1);
  line += Flag(m_blocked);
  line += L' ';
  AppendDecimal(line, m_time);
  line += L' ';
  line += m_userName;
  line += L' ';
  line += m_maskText;
  line += L' ';
  line += *url;
  return line;
}

std::wstring IMNetworkName(std::int32_t network) {
  switch (network) {
    case IM_AIM: return L"AIM";
    case IM_MSN: return L"MSN";
    case IM_YIM: return L"YIM";
    case IM_ICQ: return L"ICQ";
    default: return L"???";
  }
}

std::wstring FormatLogURL(const CUrlRecord& url) {
  // Hosts without an encoded label are the common case and stay as they are.
  if (!HasEncodedLabel(url.raw)) return url.raw;
  return BuildOverrideCandidate(url).raw;
}

}  // namespace client::usagelog
