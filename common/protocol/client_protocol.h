// The client request protocol: how the core service frames a question to a
// user's client program on the user's listener pipe, and how the client
// frames its answer. Both ends use these functions, so the framing exists
// once.
//
//   request  "<id>!<body>~~!"     the id in unsigned decimal
//   answer   "<reply>!<id>~~!"    the reply first, then the request's id
//
// Each message travels alone as one pipe message, without a terminator. The
// asking end reads the reply from the answer's first character (a fixed
// position, a prefix, or a number that stops at the "!"): readers look at the
// front of the answer and never rely on the trailer, which a client may leave
// out or get wrong.
//
// Everything here is pure text work on views of its input: any text, however
// malformed, gives a clear result, and no function reads past its input or
// allocates more than its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace common::protocol {

// Between the id and the body of a request, and between the reply and the id
// of an answer.
inline constexpr std::wstring_view kIdSeparator = L"!";
// Ends every request and answer.
inline constexpr std::wstring_view kMessageEnd = L"~~!";

// ---- The asking end (the core service) -------------------------------------

// "<id>!<body>~~!".
std::wstring BuildClientRequest(std::uint32_t id, std::wstring_view body);

// The same request as the UTF-16LE bytes that go on the pipe, made in one
// pass: WideToUtf16Le(BuildClientRequest(id, body)).
std::string BuildClientRequestUtf16Le(std::uint32_t id, std::wstring_view body);
// The same for a body given in pieces, written straight into the message:
// BuildClientRequestUtf16Le(id, pieces joined).
std::string BuildClientRequestUtf16Le(std::uint32_t id, std::initializer_list<std::wstring_view> body);
// The same for a body in Windows-1252 ("ANSI"), given in pieces that are
// read one after the other up to the first NUL, as ANSI text is converted
// (common/text/conversions.h): the bytes of
// WideToUtf16Le(BuildClientRequest(id, AnsiToWide(pieces joined))).
std::string BuildClientRequestUtf16Le(std::uint32_t id, std::initializer_list<std::string_view> ansiBody);
// The body of a request that BuildClientRequestUtf16Le made with `id`, as
// wide text; empty when `request` is not such a request.
std::wstring ClientRequestBodyOfUtf16Le(std::uint32_t id, std::string_view request);

// The character at `pos` of the answer; L'\0' past its end.
wchar_t AnswerCharAt(std::wstring_view answer, std::size_t pos);

// True when the answer begins with `prefix`.
bool AnswerStartsWith(std::wstring_view answer, std::wstring_view prefix);

// The decimal number at the answer's start, read the way the C library's
// wide atoi reads it: leading blanks, an optional sign, then digits up to the
// first other character (the "!" of the trailer). 0 when there are no digits;
// a number outside 32 bits gives the nearest 32-bit limit.
std::int32_t AnswerLeadingNumber(std::wstring_view answer);

// The reply inside an answer: the text before the final "!<digits>~~!" when
// the answer ends with such a trailer, otherwise the whole answer.
std::wstring_view AnswerReply(std::wstring_view answer);

// True when the answer ends with the trailer "!<id>~~!" of `id` (the id
// written as BuildClientRequest writes it).
bool AnswerMatchesId(std::wstring_view answer, std::uint32_t id);

// Readers of an answer as the UTF-16LE bytes the pipe delivers, which give
// what the readers above give on its wide text (platform::text::
// Utf16LeToWide: a final odd byte ignored, surrogate pairs joined) without
// decoding all of it.
// The character at `pos`; L'\0' past the end.
wchar_t AnswerCharAtUtf16Le(std::string_view answer, std::size_t pos);
// The answer's characters from `from` up to (not including) the first
// `stop`, in Windows-1252 as ANSI text is converted: read only up to the
// answer's first NUL, and '?' for a character that has no byte.
std::string AnswerAnsiUtf16Le(std::string_view answer, std::size_t from = 0, wchar_t stop = L'\0');

// ---- The answering end (the client's request processor) --------------------

// The text before the first "~~!" of a received message. False, with
// `request` left as it was, when the message holds no "~~!".
bool ExtractRequest(std::wstring_view text, std::wstring& request);

// For a stream of requests (a socket's received text): moves the first
// complete message out of the front of `text` into `request` (without its
// "~~!") and keeps what follows in `text`. False, with both left as they
// were, when `text` holds no complete message; an incomplete tail waits for
// more text and is never taken alone.
bool TakeRequest(std::wstring& text, std::wstring& request);

// Splits an extracted request at its first "!" into the id text and the
// body. False, with both outputs left as they were, when there is no "!".
// The id is kept as text, as it is only echoed back in the answer.
bool SplitRequestId(std::wstring_view request, std::wstring& id, std::wstring& body);
// The same as views into `request`, for a caller that only reads them.
bool SplitRequestIdView(std::wstring_view request, std::wstring_view& id, std::wstring_view& body);

// "<reply>!<id>~~!".
std::wstring FormatReply(std::wstring_view reply, std::wstring_view id);

// The number an id text names: 1 to 10 decimal digits with a value that fits
// 32 bits; nullopt for anything else (a sign, blanks, other characters).
std::optional<std::uint32_t> ParseMessageId(std::wstring_view id);

// One received request taken apart: ExtractRequest, then SplitRequestId.
struct ClientRequest {
  std::wstring id;    // as sent, for the answer
  std::wstring body;  // the question
};
// False when the message lacks the "~~!" end or the "!" after the id; `out`
// is then left as it was.
bool ParseClientRequest(std::wstring_view text, ClientRequest& out);

}  // namespace common::protocol
