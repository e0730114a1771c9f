#include "common/protocol/client_protocol.h"

#include <limits>

namespace common::protocol {
namespace {

// Ten digits hold every 32-bit value.
constexpr std::size_t kMaxIdDigits = 10;

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

bool IsBlank(wchar_t ch) { return ch == L' ' || (ch >= L'\t' && ch <= L'\r'); }

}  // namespace

std::wstring BuildClientRequest(std::uint32_t id, std::wstring_view body) {
  std::wstring message = std::to_wstring(id);
  message.reserve(message.size() + kIdSeparator.size() + body.size() + kMessageEnd.size());
  message += kIdSeparator;
  message += body;
  message += kMessageEnd;
  return message;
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

bool SplitRequestId(std::wstring_view request, std::wstring& id, std::wstring& body) {
  const std::size_t bang = request.find(kIdSeparator);
  if (bang == std::wstring_view::npos) return false;
  id.assign(request.substr(0, bang));
  body.assign(request.substr(bang + kIdSeparator.size()));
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
  const std::wstring_view request = text.substr(0, end);
  const std::size_t bang = request.find(kIdSeparator);
  if (bang == std::wstring_view::npos) return false;
  out.id.assign(request.substr(0, bang));
  out.body.assign(request.substr(bang + kIdSeparator.size()));
  return true;
}

}  // namespace common::protocol
