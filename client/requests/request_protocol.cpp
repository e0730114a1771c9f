#include "client/requests/request_protocol.h"

#include "common/protocol/client_protocol.h"
#include "common/text/compare.h"

namespace client::requests {
namespace {

constexpr wchar_t kDescriptionMark = L'\u00F0';
constexpr wchar_t kProtocolFieldMark = L'\u00FF';

std::wstring ProgramCheck(std::wstring_view body, RequestHandlers& handlers) {
  std::wstring_view program = body;
  std::wstring_view description;
  if (const std::size_t mark = body.find(kDescriptionMark); mark != std::wstring_view::npos) {
    program = body.substr(0, mark);
    description = body.substr(mark + 1);
    if (const std::size_t second = description.find(kDescriptionMark); second != std::wstring_view::npos) {
      description = description.substr(0, second);
    }
  }
  if (description.empty()) {
    const std::size_t comma = program.find(L',');
    description = comma == std::wstring_view::npos ? program : program.substr(comma + 1);
  }
  const bool block = handlers.CheckProgram(std::wstring(program.substr(3)), std::wstring(description));
  return block ? L"AB:Y" : L"AB:N";
}

std::wstring RunReport(std::wstring_view body, RequestHandlers& handlers) {
  const std::wstring_view fields = body.substr(3);
  const std::size_t first = fields.find(kProtocolFieldMark);
  const std::size_t last = fields.rfind(kProtocolFieldMark);
  std::wstring_view description = fields;
  std::wstring_view path;
  if (first != std::wstring_view::npos) {
    description = fields.substr(0, first);
    if (last > first) path = fields.substr(first + 1, last - first - 1);
  }
  handlers.RecordProgramRun(std::wstring(description), std::wstring(path));
  return L"AR:ok";
}

std::wstring EmailCheck(std::wstring_view body, RequestHandlers& handlers) {
  std::wstring_view command = L"?";
  std::wstring_view argument;
  if (const std::size_t comma = body.find(L','); comma != std::wstring_view::npos) {
    command = body.substr(3, comma - 3);
    argument = body.substr(comma + 1);
  }
  bool block;
  if (common::text::EqualsNoCase(command, L"?")) {
    block = handlers.GetEmailControlState();
  } else if (common::text::EqualsNoCase(command, L"ACC")) {
    block = handlers.IsBlockedEmailAccount(std::wstring(argument));
  } else if (argument.find(L',') == 1) {
    block = handlers.CheckEmailCorrespondent(std::wstring(argument.substr(2)), argument[0] == L'i');
  } else {
    block = true;
  }
  return block ? L"EM:Y" : L"EM:N";
}

// The URL check's reply body ("<verdict><extra>#"), appended to `out`,
// with room for `tail` more characters.
void AppendUrlCheck(std::wstring_view body, RequestHandlers& handlers, std::wstring& out, std::size_t tail = 0) {
  std::wstring_view url = body;
  if (const std::size_t mark = body.find(kDescriptionMark); mark != std::wstring_view::npos) {
    url = body.substr(mark + 1);
  }
  std::wstring extra;
  const int code = handlers.CheckSite(std::wstring(url), extra);
  const std::wstring_view verdict = UrlVerdictWord(code);
  out.reserve(out.size() + verdict.size() + extra.size() + 1 + tail);
  out += verdict;
  out += extra;
  out += L'#';
}

std::wstring UrlCheck(std::wstring_view body, RequestHandlers& handlers) {
  std::wstring reply;
  AppendUrlCheck(body, handlers, reply);
  return reply;
}

bool IsUrlCheck(std::wstring_view body) {
  // Every other kind has a colon third; a URL check seldom does.
  if (body.size() < 3 || body[2] != L':') return true;
  const std::wstring_view kind = body.substr(0, 3);
  for (std::wstring_view other : {L"AB:", L"AR:", L"AF:", L"AM:", L"EM:", L"PX:"}) {
    if (kind == other) return false;
  }
  return true;
}

}  // namespace

std::wstring_view UrlVerdictWord(int code) {
  static constexpr std::wstring_view kWords[] = {
      L"N allowx", L"N ovr", L"N ovr", L"Y cat", L"Y nocat", L"Y gimg",
      L"Y ovr",    L"Y govr", L"Y sgn", L"Y norapp", L"Y yt", L"Y video",
  };
  if (code < 0 || code >= static_cast<int>(std::size(kWords))) return L"Y nocat";
  return kWords[code];
}

std::wstring DispatchRequest(std::wstring_view body, RequestHandlers& handlers) {
  const std::wstring_view kind = body.substr(0, 3);
  if (kind == L"AB:") return ProgramCheck(body, handlers);
  if (kind == L"AR:") return RunReport(body, handlers);
  if (kind == L"AF:") return handlers.CheckProtocol(std::wstring(body.substr(3))) ? L"AF:Y" : L"AF:N";
  if (kind == L"AM:") return L"AM:Y";
  if (kind == L"EM:") return EmailCheck(body, handlers);
  if (kind == L"PX:") return handlers.ProcessExtended(std::wstring(body));
  return UrlCheck(body, handlers);
}

std::wstring ProcessRequest(std::wstring_view message, RequestHandlers& handlers) {
  // Taken apart as views: the id is only echoed and the body only read.
  // Without an id, the whole message is the body.
  std::wstring_view id;
  std::wstring_view body = message;
  common::protocol::SplitRequestIdView(message, id, body);
  if (!IsUrlCheck(body)) return common::protocol::FormatReply(DispatchRequest(body, handlers), id);
  // The most frequent question: its verdict is written straight into the
  // framed answer, "<verdict><extra>#!<id>~~!".
  std::wstring answer;
  AppendUrlCheck(body, handlers, answer,
                 common::protocol::kIdSeparator.size() + id.size() + common::protocol::kMessageEnd.size());
  answer += common::protocol::kIdSeparator;
  answer += id;
  answer += common::protocol::kMessageEnd;
  return answer;
}

int ProcessReceived(std::wstring& received, std::wstring& answers, RequestHandlers& handlers) {
  int count = 0;
  std::wstring message;
  while (common::protocol::TakeRequest(received, message)) {
    answers += ProcessRequest(message, handlers);
    ++count;
  }
  return count;
}

}  // namespace client::requests
