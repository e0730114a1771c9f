#include "common/protocol/client_protocol.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/text/codec.h"
#include "platform/text/utf16le_append.h"

namespace common::protocol {
namespace {

// Ten digits hold every 32-bit value.
constexpr std::size_t kMaxIdDigits = 10;

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

bool IsBlank(wchar_t ch) { return ch == L' ' || (ch >= L'\t' && ch <= L'\r'); }

// Widens Windows-1252 bytes to UTF-16LE at `to`, which has room for two
// bytes each; the end of what it wrote. Every Windows-1252 character lies in
// the basic plane: one unit each; the ASCII half is itself, and text all of
// it (most questions) takes a loop with no table look-up.
unsigned char* WidenCp1252(std::string_view bytes, unsigned char* to) {
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char high = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) high |= from[i];
  if (high < 0x80) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      to[2 * i] = from[i];
      to[2 * i + 1] = 0;
    }
    return to + 2 * bytes.size();
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto unit = static_cast<char16_t>(platform::text::Cp1252ByteToWide(from[i]));
    to[2 * i] = static_cast<unsigned char>(unit & 0xFF);
    to[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
  }
  return to + 2 * bytes.size();
}

// The same at the end of `out`.
void AppendCp1252(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  WidenCp1252(bytes, reinterpret_cast<unsigned char*>(out.data() + at));
}

// The ASCII text of the frame around the body.
void AppendAscii(std::string& out, std::string_view text) { AppendCp1252(out, text); }

constexpr std::string_view kFrameEnd = "~~!";

// The frame's start ("<id>!") in `digits`.
std::string_view FrameStart(std::uint32_t id, char (&digits)[kMaxIdDigits + 1]) {
  const auto written = std::to_chars(digits, digits + kMaxIdDigits, id).ptr;
  *written = '!';
  return std::string_view(digits, static_cast<std::size_t>(written - digits) + 1);
}

void AppendFrameStart(std::string& out, std::uint32_t id) {
  char digits[kMaxIdDigits + 1];
  AppendAscii(out, FrameStart(id, digits));
}

void AppendFrameEnd(std::string& out) { AppendAscii(out, kFrameEnd); }

constexpr bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Walks the characters of UTF-16LE bytes as Utf16LeToWide decodes them.
class Utf16LeReader {
 public:
  explicit Utf16LeReader(std::string_view bytes) : m_bytes(bytes), m_units(bytes.size() / 2) {}
  bool Done() const { return m_unit >= m_units; }
  wchar_t Next() {
    const std::uint32_t unit = UnitAt(m_unit++);
    if (IsHighSurrogate(unit) && m_unit < m_units) {
      const std::uint32_t next = UnitAt(m_unit);
      if (IsLowSurrogate(next)) {
        ++m_unit;
        return static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
      }
    }
    return static_cast<wchar_t>(unit);
  }

 private:
  std::uint32_t UnitAt(std::size_t i) const {
    const auto low = static_cast<unsigned char>(m_bytes[2 * i]);
    const auto high = static_cast<unsigned char>(m_bytes[2 * i + 1]);
    return low | (static_cast<std::uint32_t>(high) << 8);
  }

  std::string_view m_bytes;
  std::size_t m_units;
  std::size_t m_unit = 0;
};

}  // namespace

std::wstring BuildClientRequest(std::uint32_t id, std::wstring_view body) {
  std::wstring message = std::to_wstring(id);
  message.reserve(message.size() + kIdSeparator.size() + body.size() + kMessageEnd.size());
  message += kIdSeparator;
  message += body;
  message += kMessageEnd;
  return message;
}

std::string BuildClientRequestUtf16Le(std::uint32_t id, std::wstring_view body) {
  return BuildClientRequestUtf16Le(id, {body});
}

std::string BuildClientRequestUtf16Le(std::uint32_t id, std::initializer_list<std::wstring_view> body) {
  std::size_t length = 0;
  for (std::wstring_view piece : body) length += piece.size();
  std::string message;
  message.reserve(2 * (length + kMaxIdDigits + kIdSeparator.size() + kMessageEnd.size()));
  AppendFrameStart(message, id);
  for (std::wstring_view piece : body) platform::text::AppendWideToUtf16Le(message, piece);
  AppendFrameEnd(message);
  return message;
}

std::string BuildClientRequestUtf16Le(std::uint32_t id, std::initializer_list<std::string_view> ansiBody) {
  // The body ends at the first NUL of its pieces, as the text it stands for
  // would. The message is sized once and each piece widened into its place.
  char digits[kMaxIdDigits + 1];
  const std::string_view start = FrameStart(id, digits);
  std::size_t length = start.size() + kFrameEnd.size();
  for (std::string_view piece : ansiBody) {
    const std::size_t nul = piece.find('\0');
    length += std::min(nul, piece.size());
    if (nul != std::string_view::npos) break;
  }
  std::string message(2 * length, '\0');
  unsigned char* to = WidenCp1252(start, reinterpret_cast<unsigned char*>(message.data()));
  for (std::string_view piece : ansiBody) {
    const std::size_t nul = piece.find('\0');
    to = WidenCp1252(piece.substr(0, nul), to);
    if (nul != std::string_view::npos) break;
  }
  WidenCp1252(kFrameEnd, to);
  return message;
}

std::wstring ClientRequestBodyOfUtf16Le(std::uint32_t id, std::string_view request) {
  const std::size_t start = 2 * (std::to_string(id).size() + kIdSeparator.size());
  const std::size_t end = 2 * kMessageEnd.size();
  if (request.size() < start + end) return {};
  return platform::text::Utf16LeToWide(request.substr(start, request.size() - start - end));
}

wchar_t AnswerCharAtUtf16Le(std::string_view answer, std::size_t pos) {
  Utf16LeReader reader(answer);
  for (std::size_t i = 0; !reader.Done(); ++i) {
    const wchar_t ch = reader.Next();
    if (i == pos) return ch;
  }
  return L'\0';
}

std::string AnswerAnsiUtf16Le(std::string_view answer, std::size_t from, wchar_t stop) {
  std::string text;
  Utf16LeReader reader(answer);
  for (std::size_t i = 0; !reader.Done(); ++i) {
    const wchar_t ch = reader.Next();
    if (ch == L'\0') break;
    if (i < from) continue;
    if (ch == stop) break;
    const int byte = platform::text::WideToCp1252Byte(ch);
    text.push_back(byte < 0 ? '?' : static_cast<char>(byte));
  }
  return text;
}

wchar_t AnswerCharAt(std::wstring_view answer, std::size_t pos) {
  return pos < answer.size() ? answer[pos] : L'\0';
}

bool AnswerStartsWith(std::wstring_view answer, std::wstring_view prefix) {
  return answer.substr(0, prefix.size()) == prefix;
}

std::int32_t AnswerLeadingNumber(std::wstring_view answer) {
  std::size_t pos = 0;
  while (pos < answer.size() && IsBlank(answer[pos])) ++pos;
  bool negative = false;
  if (pos < answer.size() && (answer[pos] == L'+' || answer[pos] == L'-')) {
    negative = answer[pos] == L'-';
    ++pos;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t value = 0;
  for (; pos < answer.size() && IsDigit(answer[pos]); ++pos) {
    value = value * 10 + (answer[pos] - L'0');
    // Past the limit every further digit changes nothing; stop before the
    // 64-bit value could overflow on a long run of digits.
    if (value > kMax + 1) {
      value = kMax + 1;
    }
  }
  if (negative) value = -value;
  if (value > kMax) return static_cast<std::int32_t>(kMax);
  if (value < kMin) return static_cast<std::int32_t>(kMin);
  return static_cast<std::int32_t>(value);
}

std::wstring_view AnswerReply(std::wstring_view answer) {
  if (answer.size() < kMessageEnd.size() || answer.substr(answer.size() - kMessageEnd.size()) != kMessageEnd) {
    return answer;
  }
  const std::wstring_view front = answer.substr(0, answer.size() - kMessageEnd.size());
  std::size_t digits = 0;
  while (digits < front.size() && digits <= kMaxIdDigits && IsDigit(front[front.size() - 1 - digits])) ++digits;
  if (digits == 0 || digits > kMaxIdDigits || digits == front.size()) return answer;
  const std::size_t bang = front.size() - 1 - digits;
  if (front.substr(bang, kIdSeparator.size()) != kIdSeparator) return answer;
  return answer.substr(0, bang);
}

bool AnswerMatchesId(std::wstring_view answer, std::uint32_t id) {
  std::wstring trailer(kIdSeparator);
  trailer += std::to_wstring(id);
  trailer += kMessageEnd;
  return answer.size() >= trailer.size() && answer.substr(answer.size() - trailer.size()) == trailer;
}

bool ExtractRequest(std::wstring_view text, std::wstring& request) {
  const std::size_t end = text.find(kMessageEnd);
  if (end == std::wstring_view::npos) return false;
  request.assign(text.substr(0, end));
  return true;
}

bool TakeRequest(std::wstring& text, std::wstring& request) {
  const std::size_t end = text.find(kMessageEnd);
  if (end == std::wstring::npos) return false;
  request.assign(text, 0, end);
  text.erase(0, end + kMessageEnd.size());
  return true;
}

bool SplitRequestIdView(std::wstring_view request, std::wstring_view& id, std::wstring_view& body) {
  const std::size_t bang = request.find(kIdSeparator);
  if (bang == std::wstring_view::npos) return false;
  id = request.substr(0, bang);
  body = request.substr(bang + kIdSeparator.size());
  return true;
}

bool SplitRequestId(std::wstring_view request, std::wstring& id, std::wstring& body) {
  std::wstring_view idView, bodyView;
  if (!SplitRequestIdView(request, idView, bodyView)) return false;
  id.assign(idView);
  body.assign(bodyView);
  return true;
}

std::wstring FormatReply(std::wstring_view reply, std::wstring_view id) {
  std::wstring answer;
  answer.reserve(reply.size() + kIdSeparator.size() + id.size() + kMessageEnd.size());
  answer += reply;
  answer += kIdSeparator;
  answer += id;
  answer += kMessageEnd;
  return answer;
}

std::optional<std::uint32_t> ParseMessageId(std::wstring_view id) {
  if (id.empty() || id.size() > kMaxIdDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t ch : id) {
    if (!IsDigit(ch)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - L'0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool ParseClientRequest(std::wstring_view text, ClientRequest& out) {
  const std::size_t end = text.find(kMessageEnd);
  if (end == std::wstring_view::npos) return false;
  return SplitRequestId(text.substr(0, end), out.id, out.body);
}

}  // namespace common::protocol
