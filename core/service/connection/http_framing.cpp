#include "common/text/compare.h"
#include "core/service/connection/http_framing.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/service/connection/http_request_head.h"
#include "core/service/connection/tls_client_hello.h"

namespace core::service {
namespace {

constexpr std::size_t kMaxChunkLine = 4096;

bool IsCrLf(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || IsCrLf(text.front()))) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || IsCrLf(text.back()))) text.remove_suffix(1);
  return text;
}

// Index in `rest` just past the end of a head (an empty line), given the
// last bytes of the head that came before `rest` (at most two); npos when
// the head does not end in `rest`. Lone "\n" line ends count too.
std::size_t FindHeadEnd(std::string_view tail, std::string_view rest) {
  std::size_t best = std::string_view::npos;
  std::string joint(tail);
  joint.append(rest.substr(0, 2));
  for (std::string_view pattern : {std::string_view("\n\n"), std::string_view("\n\r\n")}) {
    const std::size_t inJoint = joint.find(pattern);
    if (inJoint != std::string::npos && inJoint + pattern.size() > tail.size()) {
      best = std::min(best, inJoint + pattern.size() - tail.size());
    }
    const std::size_t inRest = rest.find(pattern);
    if (inRest != std::string_view::npos) best = std::min(best, inRest + pattern.size());
  }
  return best;
}

// The header lines of a complete head (after its first line).
template <typename Visit>
void ForEachHeader(std::string_view head, Visit visit) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (IsBlank(line.front())) continue;  // a folded line adds nothing we read
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    visit(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
}

// The body framing that a head's headers announce. `length` is set for
// Length; false for a length or coding that cannot be read.
struct Framing {
  bool chunked = false;
  bool otherCoding = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  bool valid = true;
};

Framing ReadFraming(std::string_view head) {
  Framing framing;
  ForEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (common::text::EqualsNoCase(name, "transfer-encoding")) {
      // The last coding decides; "chunked" must be it for a delimited body.
      const std::size_t comma = value.rfind(',');
      const std::string_view last = Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
      if (common::text::EqualsNoCase(last, "chunked")) {
        framing.chunked = true;
        framing.otherCoding = false;
      } else if (!last.empty() && !common::text::EqualsNoCase(last, "identity")) {
        framing.chunked = false;
        framing.otherCoding = true;
      }
    } else if (common::text::EqualsNoCase(name, "content-length")) {
      std::uint64_t length = 0;
      if (value.empty()) framing.valid = false;
      for (char c : value) {
        if (c < '0' || c > '9' || length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          framing.valid = false;
          break;
        }
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Two different lengths: the server may read either.
      if (framing.hasLength && framing.length != length) framing.valid = false;
      framing.hasLength = true;
      framing.length = length;
    }
  });
  return framing;
}

}  // namespace

// ---- body ------------------------------------------------------------------------

void HttpBodyReader::Start(Mode mode, std::uint64_t length) {
  m_mode = mode;
  m_remaining = length;
  m_phase = Phase::Size;
  m_line.clear();
  m_trailerBytes = 0;
}

bool HttpBodyReader::CollectLine(std::string_view data, std::size_t& pos, bool& tooLong) {
  const std::size_t newline = data.find('\n', pos);
  const std::size_t end = newline == std::string_view::npos ? data.size() : newline;
  m_line.append(data.substr(pos, end - pos));
  pos = newline == std::string_view::npos ? data.size() : newline + 1;
  if (m_line.size() > kMaxChunkLine) tooLong = true;
  return newline != std::string_view::npos;
}

std::uint64_t HttpBodyReader::PlainAhead() const {
  switch (m_mode) {
    case Mode::Length:
      return m_remaining > 0 ? m_remaining - 1 : 0;
    case Mode::Chunked:
      // The chunk's data is followed by its line end and the next size line,
      // so none of it can be the body's end.
      return m_phase == Phase::Data ? m_remaining : 0;
    case Mode::UntilClose:
      return std::numeric_limits<std::uint64_t>::max();
    case Mode::None:
      break;
  }
  return 0;
}

void HttpBodyReader::Skip(std::uint64_t count) {
  count = std::min(count, PlainAhead());
  if (m_mode == Mode::UntilClose || count == 0) return;
  m_remaining -= count;
  if (m_mode == Mode::Chunked && m_remaining == 0) m_phase = Phase::DataEnd;
}

namespace {

// A chunk's size line (extensions after ";" ignored): up to 15 hex digits.
std::optional<std::uint64_t> ChunkSizeOf(std::string_view line) {
  const std::size_t extension = line.find(';');
  if (extension != std::string_view::npos) line = line.substr(0, extension);
  line = Trim(line);
  if (line.empty() || line.size() > 15) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : line) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return size;
}

}  // namespace

HttpBodyReader::Status HttpBodyReader::Read(std::string_view data, std::size_t& used) {
  used = 0;
  switch (m_mode) {
    case Mode::None:
      return Status::Done;
    case Mode::UntilClose:
      used = data.size();
      return Status::More;
    case Mode::Length: {
      const std::uint64_t take = std::min<std::uint64_t>(m_remaining, data.size());
      used = static_cast<std::size_t>(take);
      m_remaining -= take;
      return m_remaining == 0 ? Status::Done : Status::More;
    }
    case Mode::Chunked:
      break;
  }
  std::size_t pos = 0;
  while (pos < data.size()) {
    bool tooLong = false;
    switch (m_phase) {
      case Phase::Size: {
        if (!CollectLine(data, pos, tooLong)) {
          used = pos;
          return tooLong ? Status::Malformed : Status::More;
        }
        const std::optional<std::uint64_t> size = ChunkSizeOf(m_line);
        if (!size) return Status::Malformed;
        m_line.clear();
        m_remaining = *size;
        m_phase = *size == 0 ? Phase::Trailer : Phase::Data;
        break;
      }
      case Phase::Data: {
        const std::uint64_t take = std::min<std::uint64_t>(m_remaining, data.size() - pos);
        pos += static_cast<std::size_t>(take);
        m_remaining -= take;
        if (m_remaining == 0) m_phase = Phase::DataEnd;
        break;
      }
      case Phase::DataEnd: {
        if (!CollectLine(data, pos, tooLong)) {
          used = pos;
          return tooLong ? Status::Malformed : Status::More;
        }
        const bool empty = m_line.empty() || m_line == "\r";
        m_line.clear();
        if (!empty) return Status::Malformed;
        m_phase = Phase::Size;
        break;
      }
      case Phase::Trailer: {
        const std::size_t before = pos;
        const bool complete = CollectLine(data, pos, tooLong);
        m_trailerBytes += pos - before;
        if (tooLong || m_trailerBytes > kMaxHttpHead) return Status::Malformed;
        if (!complete) {
          used = pos;
          return Status::More;
        }
        const bool empty = m_line.empty() || m_line == "\r";
        m_line.clear();
        if (empty) {
          used = pos;
          m_mode = Mode::None;
          return Status::Done;
        }
        break;
      }
    }
  }
  used = pos;
  return Status::More;
}

// ---- requests ------------------------------------------------------------------------

namespace {

// Just past the empty line that ends a head, searching from `from` (at a
// line's "\n" or before); npos when there is none yet.
std::size_t FindEmptyLine(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

// A byte that may begin a line a server takes for a request: a token's, or
// white space that a lenient server skips before the method.
bool MayBeginRequestLine(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (u) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
    case ' ': case '\t': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string HttpRequestFramer::TakeHeld() {
  m_mode = Mode::Raw;
  std::string held = std::move(m_held);
  m_held.clear();
  return held;
}

HttpRequestFramer::Status HttpRequestFramer::Refuse(const char* reason) {
  m_reason = reason;
  return Status::Malformed;
}

HttpRequestFramer::Status HttpRequestFramer::Hold(std::string_view rest, std::size_t bound) {
  if (m_held.size() + rest.size() > bound) return Status::HeadTooLong;
  m_held.append(rest);
  return Status::Ok;
}

HttpRequestFramer::Status HttpRequestFramer::ReadStart(std::string_view chunk, std::size_t& pos,
                                                       std::vector<HttpRequestPiece>& pieces) {
  const std::string_view rest = chunk.substr(pos);
  std::string joined;
  std::string_view view = rest;
  if (!m_held.empty()) {
    joined = m_held;
    joined.append(rest);
    view = joined;
  }
  if (MayBeginTlsHello(view.front())) {
    TlsClientHello hello;
    switch (ReadTlsClientHello(view, hello)) {
      case TlsHelloStatus::Incomplete:
        pos = chunk.size();
        return Hold(rest, kMaxTlsHello);
      case TlsHelloStatus::Malformed:
        return Refuse("a TLS hello that cannot be read");
      case TlsHelloStatus::Complete: {
        const std::size_t take = hello.end - m_held.size();
        pieces.push_back({HttpRequestPiece::Kind::TlsHello, std::move(m_held), pos, take, true, AnswerKind::Body});
        m_held.clear();
        pos += take;
        m_mode = Mode::Raw;
        return Status::Ok;
      }
      case TlsHelloStatus::NotTls:
        break;
    }
  }
  std::size_t first = 0;
  while (first < view.size() && (view[first] == '\r' || view[first] == '\n')) ++first;
  if (first == view.size()) {
    pos = chunk.size();
    return Hold(rest, kMaxHttpHead);
  }
  if (!MayBeginRequestLine(view[first])) {
    m_mode = Mode::Raw;
    return Status::Ok;
  }
  const std::size_t lineEnd = view.find('\n', first);
  if (lineEnd == std::string_view::npos) {
    pos = chunk.size();
    return Hold(rest, kMaxHttpHead);
  }
  switch (ClassifyRequestLine(view.substr(0, lineEnd + 1))) {
    case RequestHeadStatus::NotARequest:
      m_mode = Mode::Raw;
      return Status::Ok;
    case RequestHeadStatus::Ok:
      m_mode = Mode::Http;
      return Status::Ok;
    default:
      return Refuse("a request line that cannot be read");
  }
}

HttpRequestFramer::Status HttpRequestFramer::ReadHead(std::string_view chunk, std::size_t& pos,
                                                      std::vector<HttpRequestPiece>& pieces,
                                                      std::size_t& openRequest) {
  const std::string_view rest = chunk.substr(pos);
  // The empty line can only be in what came now (or end in it).
  if (!m_held.empty()) {
    std::string_view tail = std::string_view(m_held).substr(m_held.size() - std::min<std::size_t>(m_held.size(), 2));
    std::string probe(tail);
    probe.append(rest);
    const bool leading = m_held.find_first_not_of("\r\n") == std::string::npos;
    if (!leading && FindEmptyLine(probe, 0) == std::string_view::npos) {
      pos = chunk.size();
      return Hold(rest, kMaxHttpHead);
    }
  }
  std::string joined;
  std::string_view view = rest;
  if (!m_held.empty()) {
    joined = m_held;
    joined.append(rest);
    view = joined;
  }
  // Bytes that cannot begin a request line are refused at once, not held.
  const std::size_t first = view.find_first_not_of("\r\n");
  if (first != std::string_view::npos && !MayBeginRequestLine(view[first])) {
    return Refuse("data that is no request where a request must come");
  }
  RequestHead head;
  std::size_t headEnd = 0;
  const char* reason = "a request head that cannot be read";
  switch (ParseRequestHead(view, head, headEnd, &reason)) {
    case RequestHeadStatus::Incomplete:
      pos = chunk.size();
      return Hold(rest, kMaxHttpHead);
    case RequestHeadStatus::NotARequest:
      return Refuse("data that is no request where a request must come");
    case RequestHeadStatus::Refused:
      return Refuse(reason);
    case RequestHeadStatus::Ok:
      break;
  }
  const std::size_t take = headEnd - m_held.size();
  AnswerKind answer = head.method == "HEAD" ? AnswerKind::NoBody : AnswerKind::Body;
  if (head.method == "CONNECT") {
    answer = AnswerKind::Connect;
  } else if (head.upgrade) {
    answer = AnswerKind::Upgrade;
  }
  pieces.push_back({HttpRequestPiece::Kind::Request, std::move(m_held), pos, take, head.method != "HEAD", answer});
  m_held.clear();
  pos += take;
  m_sawRequest = true;
  if (head.chunked) {
    m_body.Start(HttpBodyReader::Mode::Chunked);
  } else if (head.hasLength && head.length > 0) {
    m_body.Start(HttpBodyReader::Mode::Length, head.length);
  } else {
    // A request without a length has no body.
    m_body.Start(HttpBodyReader::Mode::None);
  }
  m_inBody = m_body.mode() != HttpBodyReader::Mode::None;
  if (m_inBody) openRequest = pieces.size() - 1;
  if (answer == AnswerKind::Connect || answer == AnswerKind::Upgrade) {
    m_mode = Mode::AwaitSwitch;
    m_switchIsConnect = answer == AnswerKind::Connect;
  }
  return Status::Ok;
}

HttpRequestFramer::Status HttpRequestFramer::Feed(std::string_view chunk, std::vector<HttpRequestPiece>& pieces,
                                                  bool switched) {
  std::size_t pos = 0;
  // The request piece of this chunk whose body is being read, if any.
  std::size_t openRequest = std::numeric_limits<std::size_t>::max();
  while (pos < chunk.size()) {
    if (m_mode == Mode::Raw) {
      pieces.push_back(
          {HttpRequestPiece::Kind::Raw, std::move(m_held), pos, chunk.size() - pos, true, AnswerKind::Body});
      m_held.clear();
      return Status::Ok;
    }
    if (m_inBody) {
      std::size_t used = 0;
      const HttpBodyReader::Status status = m_body.Read(chunk.substr(pos), used);
      if (status == HttpBodyReader::Status::Malformed) return Refuse("a body whose chunks cannot be read");
      if (used > 0) {
        if (openRequest < pieces.size()) {
          pieces[openRequest].length += used;
        } else {
          pieces.push_back({HttpRequestPiece::Kind::Body, {}, pos, used, true, AnswerKind::Body});
        }
      }
      pos += used;
      if (status == HttpBodyReader::Status::Done) {
        m_inBody = false;
        openRequest = std::numeric_limits<std::size_t>::max();
      }
      continue;
    }
    Status status = Status::Ok;
    switch (m_mode) {
      case Mode::AwaitSwitch:
        // A client waits for the switch before it speaks the new protocol;
        // until the server switched, what comes is read as requests.
        m_mode = !switched ? Mode::Http : m_switchIsConnect ? Mode::Start : Mode::Raw;
        if (m_mode == Mode::Start) m_sawRequest = false;
        continue;
      case Mode::Start:
        status = ReadStart(chunk, pos, pieces);
        break;
      case Mode::Http:
        status = ReadHead(chunk, pos, pieces, openRequest);
        break;
      case Mode::Raw:
        break;
    }
    if (status != Status::Ok) return status;
  }
  return Status::Ok;
}

// ---- responses ------------------------------------------------------------------------

std::uint64_t HttpResponseFramer::PlainAhead() const { return m_inBody && !m_lost ? m_body.PlainAhead() : 0; }

void HttpResponseFramer::Skip(std::uint64_t count) {
  if (m_inBody && !m_lost) m_body.Skip(count);
}

HttpResponseFramer::Status HttpResponseFramer::Feed(std::string_view chunk, std::vector<std::size_t>& ends,
                                                    const std::function<bool()>& nextExpectsBody) {
  return Feed(chunk, ends, std::function<AnswerKind()>([&nextExpectsBody] {
                return nextExpectsBody() ? AnswerKind::Body : AnswerKind::NoBody;
              }));
}

HttpResponseFramer::Status HttpResponseFramer::Feed(std::string_view chunk, std::vector<std::size_t>& ends,
                                                    const std::function<AnswerKind()>& nextAnswer) {
  std::size_t pos = 0;
  while (pos < chunk.size() && !m_lost) {
    if (m_inBody) {
      std::size_t used = 0;
      const HttpBodyReader::Status status = m_body.Read(chunk.substr(pos), used);
      if (status == HttpBodyReader::Status::Malformed) {
        m_lost = true;
        break;
      }
      pos += used;
      if (status == HttpBodyReader::Status::Done) {
        m_inBody = false;
        ends.push_back(pos);
      }
      continue;
    }
    bool complete = false;
    std::string_view head;
    pos += CollectHead(chunk.substr(pos), complete, head);
    if (m_lost || !complete) continue;
    BeginAnswer(head, pos, ends, nextAnswer);
    // A head held over chunks goes with its memory.
    if (!m_held.empty()) std::string().swap(m_held);
  }
  return m_lost ? Status::Lost : Status::Ok;
}

std::size_t HttpResponseFramer::CollectHead(std::string_view rest, bool& complete, std::string_view& head) {
  std::size_t skip = 0;
  if (m_held.find_first_not_of("\r\n") == std::string::npos) {
    while (skip < rest.size() && IsCrLf(rest[skip])) ++skip;
  }
  const std::size_t started = m_held.find_first_not_of("\r\n");
  std::string_view tail;
  if (started != std::string::npos) {
    tail = std::string_view(m_held).substr(m_held.size() - std::min<std::size_t>(m_held.size() - started, 2));
  }
  const std::size_t end = FindHeadEnd(tail, rest.substr(skip));
  const std::size_t take = end == std::string_view::npos ? rest.size() : skip + end;
  if (m_held.size() + take > kMaxHttpHead) {
    m_lost = true;
    return take;
  }
  complete = end != std::string_view::npos;
  if (complete && m_held.empty()) {
    head = rest.substr(0, take);
  } else {
    m_held.append(rest.substr(0, take));
    head = m_held;
  }
  const std::size_t first = head.find_first_not_of("\r\n");
  if (first != std::string_view::npos) {
    constexpr std::string_view kVersion = "HTTP/";
    const std::string_view start = head.substr(first, kVersion.size());
    if (start != kVersion.substr(0, start.size())) {
      m_lost = true;
      complete = false;
      return take;
    }
  }
  return take;
}

namespace {

// "HTTP/1.1 200 OK": the code is the three digits after the first blank
// (from `first`, where the head begins); -1 without them.
int StatusCodeOf(std::string_view head, std::size_t first) {
  const std::size_t blank = head.find(' ', first);
  if (blank == std::string_view::npos || blank + 3 >= head.size()) return -1;
  int code = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

}  // namespace

void HttpResponseFramer::BeginAnswer(std::string_view head, std::size_t pos, std::vector<std::size_t>& ends,
                                     const std::function<AnswerKind()>& nextAnswer) {
  const int code = StatusCodeOf(head, head.find_first_not_of("\r\n"));
  if (code < 100) {
    // Not an answer we can read: nothing after it can be counted.
    m_lost = true;
    return;
  }
  if (code == 101) {
    // The connection switches protocols: nothing after it can be
    // counted. It is the upgrade's answer when its request asked.
    m_switched = nextAnswer() == AnswerKind::Upgrade;
    if (m_switched) ends.push_back(pos);
    m_lost = true;
    return;
  }
  if (code < 200) return;  // an interim answer; the final one follows
  const AnswerKind kind = nextAnswer();
  if (kind == AnswerKind::Connect && code < 300) {
    // The tunnel is open: what follows is the tunnel's.
    ends.push_back(pos);
    m_switched = true;
    m_lost = true;
    return;
  }
  const bool expectsBody = kind != AnswerKind::NoBody;
  const Framing framing = ReadFraming(head);
  if (!expectsBody || code == 204 || code == 304) {
    m_body.Start(HttpBodyReader::Mode::None);
  } else if (framing.chunked) {
    m_body.Start(HttpBodyReader::Mode::Chunked);
  } else if (framing.otherCoding) {
    m_body.Start(HttpBodyReader::Mode::UntilClose);
  } else if (framing.hasLength) {
    if (!framing.valid) {
      m_lost = true;
      return;
    }
    m_body.Start(framing.length > 0 ? HttpBodyReader::Mode::Length : HttpBodyReader::Mode::None, framing.length);
  } else {
    m_body.Start(HttpBodyReader::Mode::UntilClose);
  }
  if (m_body.mode() == HttpBodyReader::Mode::None) {
    ends.push_back(pos);
  } else {
    m_inBody = true;
  }
}

}  // namespace core::service
