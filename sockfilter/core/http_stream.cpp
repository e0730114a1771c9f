#include "sockfilter/core/http_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sockfilter {

using core::service::AnswerKind;
using core::service::HttpRequestFramer;
using core::service::HttpRequestPiece;

namespace {

// Calls `each` with the parts of [offset, offset + length) of the send, in
// order, one per segment it touches.
template <typename Each>
void ForEachPart(std::span<const std::string_view> segments, std::size_t offset, std::size_t length, Each&& each) {
  std::size_t start = 0;
  for (std::string_view segment : segments) {
    if (length == 0) return;
    const std::size_t end = start + segment.size();
    if (offset < end) {
      const std::size_t from = offset - start;
      const std::size_t take = std::min(length, segment.size() - from);
      each(segment.substr(from, take));
      offset += take;
      length -= take;
    }
    start = end;
  }
}

}  // namespace

void HttpStream::Fail(SendPlan& plan, int error, std::size_t decidedEnd) {
  plan.stop = true;
  plan.error = error;
  plan.pass = decidedEnd;
}

bool HttpStream::PlanPiece(SendPlan& plan, const HttpRequestPiece& piece, std::string_view segment, std::size_t at,
                           std::size_t pieceStart, std::size_t& requests, std::string& headText,
                           RequestDecider& decider) {
  RequestVerdict verdict;
  switch (piece.kind) {
    case HttpRequestPiece::Kind::Request: {
      const std::size_t ordinal = requests++;
      if (m_owed + plan.answers.size() >= kMaxOutstanding) {
        Fail(plan, ENOBUFS, pieceStart);
        return false;
      }
      const std::string_view inChunk = segment.substr(piece.offset, piece.length);
      std::string_view text = inChunk;
      if (!piece.held.empty()) {
        headText.assign(piece.held);
        headText.append(inChunk.substr(0, std::min(inChunk.size(), core::service::kMaxHttpHead)));
        text = headText;
        m_copied += headText.size();
      }
      core::service::RequestHead head;
      std::size_t headEnd = 0;
      if (core::service::ParseRequestHead(text, head, headEnd) != core::service::RequestHeadStatus::Ok) {
        Fail(plan, EPROTO, pieceStart);
        return false;
      }
      if (ordinal >= m_passedAhead) verdict = decider.DecideRequest(head, m_peer, m_notes);
      if (verdict.kind != RequestVerdict::Kind::Pass) {
        plan.stop = true;
        plan.pass = pieceStart;
        if (verdict.kind == RequestVerdict::Kind::Answer) {
          plan.answer = std::move(verdict.answer);
        } else {
          plan.error = ECONNRESET;
        }
        return false;
      }
      plan.answers.push_back(piece.answer);
      const std::size_t bodyInChunk = headEnd >= piece.held.size() ? headEnd - piece.held.size() : 0;
      if (bodyInChunk < piece.length) {
        plan.ranges.push_back({at + bodyInChunk, piece.length - bodyInChunk, true});
      }
      break;
    }
    case HttpRequestPiece::Kind::TlsHello: {
      std::string_view text = segment.substr(piece.offset, piece.length);
      if (!piece.held.empty()) {
        headText.assign(piece.held);
        headText.append(text);
        text = headText;
        m_copied += headText.size();
      }
      // A hello the socket took in part comes again whole with the
      // program's next send: it was decided already.
      if (!m_helloPassed) verdict = decider.DecideTlsHello(text, m_peer);
      m_helloPassed = verdict.kind == RequestVerdict::Kind::Pass;
      if (verdict.kind != RequestVerdict::Kind::Pass) {
        plan.stop = true;
        plan.pass = pieceStart;
        plan.encryptedBlock = verdict.kind == RequestVerdict::Kind::EncryptedBlock;
        if (!plan.encryptedBlock) plan.error = ECONNRESET;
        return false;
      }
      plan.ranges.push_back({at, piece.length, false});
      break;
    }
    case HttpRequestPiece::Kind::Body:
      plan.ranges.push_back({at, piece.length, true});
      break;
    case HttpRequestPiece::Kind::Raw:
      plan.ranges.push_back({at, piece.length, false});
      break;
  }
  return true;
}

HttpStream::SendPlan HttpStream::PlanSend(std::span<const std::string_view> segments, RequestDecider& decider) {
  SendPlan plan;
  for (std::string_view segment : segments) plan.total += segment.size();
  if (m_state != State::Open) {
    plan.stop = true;
    plan.error = m_state == State::Failed ? EPIPE : 0;
    return plan;
  }
  plan.framer = m_framer;
  m_copied += m_framer.HeldSize();
  const std::size_t heldBefore = m_framer.HeldSize();
  const bool switched = m_responses.Switched();
  std::vector<HttpRequestPiece> pieces;
  std::size_t start = 0;       // the segment's place in the send
  std::size_t decidedEnd = 0;  // where the last piece of the send ends
  std::size_t requests = 0;
  bool anyPiece = false;
  std::string headText;
  for (std::string_view segment : segments) {
    pieces.clear();
    const HttpRequestFramer::Status status = plan.framer.Feed(segment, pieces, switched);
    for (const HttpRequestPiece& piece : pieces) {
      const std::size_t at = start + piece.offset;
      // Only the send's first piece carries bytes of earlier sends; a later
      // one's held bytes are this send's own (earlier segments).
      const std::size_t oldHeld = anyPiece ? 0 : std::min(heldBefore, piece.held.size());
      anyPiece = true;
      const std::size_t pieceStart = at - std::min(at, piece.held.size() - oldHeld);
      if (!PlanPiece(plan, piece, segment, at, pieceStart, requests, headText, decider)) return plan;
      if (oldHeld > m_heldOnWire) plan.held.assign(piece.held, m_heldOnWire, oldHeld - m_heldOnWire);
      decidedEnd = at + piece.length;
    }
    if (status != HttpRequestFramer::Status::Ok) {
      Fail(plan, status == HttpRequestFramer::Status::HeadTooLong ? EMSGSIZE : EPROTO, decidedEnd);
      return plan;
    }
    start += segment.size();
  }
  // What the framer holds now of this send waits for its head's end.
  const std::size_t heldNow = plan.framer.HeldSize();
  const std::size_t heldOfSend = anyPiece ? heldNow : heldNow - std::min(heldNow, heldBefore);
  plan.newHold = anyPiece;
  plan.pass = plan.total - std::min(plan.total, heldOfSend);
  return plan;
}

std::size_t HttpStream::CommitSend(SendPlan& plan, std::span<const std::string_view> segments, std::size_t sent,
                                   RequestDecider& decider, Shutdown& shutdown) {
  shutdown = Shutdown::None;
  if (m_state != State::Open) return plan.total;
  if (sent >= plan.pass) {
    for (const SendPlan::Range& range : plan.ranges) {
      ForEachPart(segments, range.offset, range.length,
                  [&](std::string_view part) { decider.Sent(part, range.body, m_notes); });
    }
    for (AnswerKind kind : plan.answers) m_answerKinds.push_back(kind);
    m_owed += plan.answers.size();
    m_passedAhead -= std::min(m_passedAhead, plan.answers.size());
    if (!plan.stop) {
      m_framer = std::move(plan.framer);
      if (plan.newHold) m_heldOnWire = 0;
      return plan.total;
    }
    if (plan.error != 0 || plan.encryptedBlock) {
      m_state = State::Failed;
      m_blockNoticeOwed = plan.encryptedBlock;
      shutdown = Shutdown::Both;
      return plan.total;
    }
    m_state = State::Stopped;
    m_answer = std::move(plan.answer);
    shutdown = m_owed == 0 ? Shutdown::Both : Shutdown::Write;
    return plan.total;
  }
  // The socket took part of it: the framer reads what went out, and the
  // program sends the rest again.
  std::vector<HttpRequestPiece> pieces;
  std::size_t start = 0;
  std::size_t committed = 0;
  const bool switched = m_responses.Switched();
  for (std::string_view segment : segments) {
    if (start >= sent) break;
    pieces.clear();
    const std::string_view part = segment.substr(0, std::min(segment.size(), sent - start));
    m_framer.Feed(part, pieces, switched);
    for (const HttpRequestPiece& piece : pieces) {
      if (piece.kind == HttpRequestPiece::Kind::Request) {
        m_answerKinds.push_back(piece.answer);
        ++m_owed;
        ++committed;
      }
    }
    start += segment.size();
  }
  for (const SendPlan::Range& range : plan.ranges) {
    if (range.offset >= sent) break;
    ForEachPart(segments, range.offset, std::min(range.length, sent - range.offset),
                [&](std::string_view part) { decider.Sent(part, range.body, m_notes); });
  }
  const std::size_t passed = std::max(m_passedAhead, plan.answers.size());
  m_passedAhead = passed - std::min(passed, committed);
  m_heldOnWire = m_framer.HeldSize();
  return sent;
}

AnswerKind HttpStream::NextAnswerKind() {
  if (m_answerKinds.empty()) return AnswerKind::Body;
  const AnswerKind kind = m_answerKinds.front();
  m_answerKinds.pop_front();
  return kind;
}

std::size_t HttpStream::Received(std::string_view bytes, Shutdown& shutdown) {
  shutdown = Shutdown::None;
  if (m_state == State::Failed) return 0;
  if (m_state == State::Stopped && m_owed == 0) return 0;
  if (m_responses.Lost()) return bytes.size();
  const std::uint64_t ahead = m_responses.PlainAhead();
  if (ahead >= bytes.size()) {
    m_responses.Skip(bytes.size());
    return bytes.size();
  }
  std::vector<std::size_t> ends;
  m_responses.Feed(bytes, ends, std::function<AnswerKind()>([this] { return NextAnswerKind(); }));
  for (std::size_t end : ends) {
    if (m_owed > 0) --m_owed;
    if (m_state == State::Stopped && m_owed == 0) {
      shutdown = Shutdown::Both;
      return end;
    }
  }
  return bytes.size();
}

std::size_t HttpStream::ReadAnswer(char* out, std::size_t size, bool peek) {
  const std::size_t take = std::min(size, m_answer.size() - m_answerRead);
  if (take > 0) std::memcpy(out, m_answer.data() + m_answerRead, take);
  if (!peek) m_answerRead += take;
  return take;
}

}  // namespace sockfilter
