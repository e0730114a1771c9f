// ClientQuestions: what is asked of a user's client at one moment, one
// question or two (a new connection's report and its question), each with
// the callback its answer ends in; and AskedFrom, where they are asked
// from, which decides how they travel.
//
// A question's text is given unframed, as the pieces it is made of, wide
// or in Windows-1252 ("ANSI"): they are joined only where the question is
// framed (common/protocol's BuildClientRequestUtf16Le), so the text of a
// question that every new connection asks is never copied whole. The
// pieces are viewed, not held: a value lives for the call that asks it (an
// initializer list written in that call lives as long).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/text/conversions.h"
#include "core/service/client/client_state.h"

namespace platform {
class ThreadReactor;
}  // namespace platform

namespace core::service {

// The end of a question: its result, and on ClientAnswer_Answered the
// client's whole answer (reply, "!", id, "~~!") as the pipe's UTF-16LE
// bytes (empty otherwise), for readers that need only a few characters of
// it.
using ClientAnswerBytesCallback = std::function<void(ClientAnswerResult result, std::string answerUtf16Le)>;

// Where questions are asked from. An asker that waits for the answers
// (WaitForAnswer, answer_wait.h) has them carried on its own thread as
// waited questions, one try after another, each callback run there before
// the call returns: none of the transport's own threads is in between.
// Any other asker is not waited for: its questions go out without a thread
// waiting for them, and each callback runs where the transport says; an
// asker on an event loop names the loop's reactor, where the answers are
// then awaited and the callbacks run (the listener pipe's way).
struct AskedFrom {
  // The event loop the asking thread runs (null: none).
  platform::ThreadReactor* reactor = nullptr;
  bool waits = false;

  // A thread that may block and waits for the answer.
  static constexpr AskedFrom WaitingThread() { return AskedFrom{nullptr, true}; }
  // A thread that must not wait, running `reactor` (null: none).
  static constexpr AskedFrom Loop(platform::ThreadReactor* reactor) { return AskedFrom{reactor, false}; }
};

// The text of one question, as pieces.
class QuestionText {
 public:
  QuestionText() = default;
  QuestionText(std::initializer_list<std::wstring_view> wide) : m_wide(wide) {}
  QuestionText(std::initializer_list<std::string_view> ansi) : m_ansi(ansi), m_isAnsi(true) {}

  bool IsAnsi() const { return m_isAnsi; }
  std::initializer_list<std::wstring_view> Wide() const { return m_wide; }
  std::initializer_list<std::string_view> Ansi() const { return m_ansi; }
  // The pieces joined, as wide text (ANSI pieces converted, each read up
  // to its first NUL as BuildClientRequestUtf16Le reads them).
  std::wstring Joined() const {
    std::wstring joined;
    if (!m_isAnsi) {
      for (std::wstring_view piece : m_wide) joined += piece;
      return joined;
    }
    std::string ansi;
    for (std::string_view piece : m_ansi) ansi += piece;
    return common::text::AnsiToWide(ansi);
  }

 private:
  std::initializer_list<std::wstring_view> m_wide;
  std::initializer_list<std::string_view> m_ansi;
  bool m_isAnsi = false;
};

// A question and the callback its answer ends in.
struct ClientQuestion {
  QuestionText text;
  ClientAnswerBytesCallback done;
};

class ClientQuestions {
 public:
  // One question.
  ClientQuestions(QuestionText text, ClientAnswerBytesCallback done)
      : m_each{ClientQuestion{text, std::move(done)}, ClientQuestion{}}, m_count(1) {}
  // Two asked at the same moment: written together where the transport can
  // (one write on one kept pipe connection) and answered in order, each
  // ended through its own callback.
  static ClientQuestions Together(ClientQuestion first, ClientQuestion second) {
    return ClientQuestions(std::move(first), std::move(second));
  }

  std::span<ClientQuestion> Each() { return std::span<ClientQuestion>(m_each.data(), m_count); }

 private:
  ClientQuestions(ClientQuestion first, ClientQuestion second)
      : m_each{std::move(first), std::move(second)}, m_count(2) {}

  std::array<ClientQuestion, 2> m_each;
  std::size_t m_count;
};

}  // namespace core::service
