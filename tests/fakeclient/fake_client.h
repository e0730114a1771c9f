// A scripted stand-in for a user's client program: it serves the user's
// listener pipe "BKWCore_Listener-<SID>" the way the client does (questions
// one after another on kept connections, answered in the client request
// protocol, in the order they came on each connection) and
// answers from a table, so that tests can put the core's questions to a
// client whose answers they choose.
//
// Each question is recorded (message, id, body) and can be read back while
// the fake serves; the record keeps the latest RecordLimit() questions (a
// long run would otherwise keep every question it ever got), while the
// counts cover them all. The answers are an AnswerTable
// (tests/answertable): the first rule in the order added whose pattern fits
// a question's body decides, else the default. A rule can also answer late,
// not at all (the connection is closed; so too for "not reached", which a
// served pipe cannot say), with an empty message, with its text as it stands
// (no trailer), or hang until the fake stops.
//
// A message without the protocol's marks is recorded as not well formed and
// answered with an empty message, as the client does. "*SHUTDOWNNOW*" ends
// the serving, as it ends the client's server.
//
// Threads: one thread serves the pipe (platform/pipe/pipe_serve_loop.h): it
// reads every connection's question together and answers each as soon as it
// is whole, so many questions are answered at once and in any order (a late
// answer waits on a timer, a hanging connection stays open until the fake
// stops; neither holds up another). The sink is called on that thread. The
// table and the record may be used from any thread at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/win_types.h"
#include "tests/answertable/answer_table.h"
#include "platform/pipe/pipe_result.h"
#include "platform/pipe/pipe_serve_loop.h"

namespace testkit {

class FakeClient {
 public:
  struct Question {
    std::wstring message;  // as received
    std::wstring id;       // as sent; empty when not well formed
    std::wstring body;
    bool wellFormed = false;
    std::uint32_t askerUid = 0xFFFFFFFFu;  // who connected
    std::uint64_t order = 0;               // of its connection among all the fake took
    bool firstOnConnection = false;        // the first question its connection carried
  };

  // Questions the record keeps at first.
  static constexpr std::size_t kDefaultRecordLimit = 4096;

  // Serves the listener pipe of `uid` ("S-1-5-18" for root, else
  // "S-1-22-1-<uid>").
  explicit FakeClient(std::uint32_t uid);
  // Serves the pipe of that name.
  explicit FakeClient(std::wstring pipeName);
  ~FakeClient();  // Stop()
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;

  static std::wstring SidOf(std::uint32_t uid);
  static std::wstring PipeNameOf(std::uint32_t uid);
  const std::wstring& PipeName() const { return m_pipeName; }

  // Answers to add before or while serving. `delayMs` passes before the
  // answer (a stop cuts it short).
  void AnswerExact(std::wstring body, std::wstring reply, AnswerKind kind = AnswerKind::Answer, DWORD delayMs = 0);
  void AnswerPrefix(std::wstring prefix, std::wstring reply, AnswerKind kind = AnswerKind::Answer,
                    DWORD delayMs = 0);
  void AnswerContaining(std::wstring part, std::wstring reply, AnswerKind kind = AnswerKind::Answer,
                        DWORD delayMs = 0);
  // ECMAScript syntax, matched against the whole body.
  void AnswerRegex(std::wstring pattern, std::wstring reply, AnswerKind kind = AnswerKind::Answer,
                   DWORD delayMs = 0);
  // For questions no rule matches; at first an empty message.
  void SetDefault(std::wstring reply, AnswerKind kind = AnswerKind::Answer, DWORD delayMs = 0);
  // Replaces every rule and the default.
  void SetTable(AnswerTable table);
  void ClearRules();

  // Called on the serving thread for every question as it is recorded; it
  // may Stop the fake.
  void SetQuestionSink(std::function<void(const Question&)> sink);
  // Called on the serving thread after the questions that came together
  // were passed to the sink, before any of their answers goes out: a sink
  // that keeps what it notes can put it out here in one go.
  void SetBatchSink(std::function<void()> sink);

  // Listens on the pipe and starts serving.
  platform::pipe::PipeResult Start();
  // Ends serving, releases a hanging answer and closes the pipe. Any thread,
  // any number of times.
  void Stop();
  bool IsServing() const;

  // The recorded questions in the order they came, but for the first
  // questions of connections, which are in the order their connections came
  // (the order an asker sent them in): all of them, or the latest
  // RecordLimit().
  std::vector<Question> Questions() const;
  // Every question since the start (or ClearQuestions), kept or not.
  std::size_t QuestionCount() const;
  // True once at least `count` questions came, waiting up to `ms` for them.
  bool WaitForQuestions(std::size_t count, DWORD ms) const;
  void ClearQuestions();
  // How many questions the record keeps (at least 1); older ones are
  // dropped from it first.
  void SetRecordLimit(std::size_t limit);
  std::size_t RecordLimit() const;
  // True once `count` questions have been answered as their rules say (a
  // hanging one never is), waiting up to `ms`.
  bool WaitForHandled(std::size_t count, DWORD ms) const;

 private:
  // One whole question from the serving loop; false ends the serving.
  bool Handle(platform::pipe::PipeServeLoop::Request request);
  // Answers, or not, as the question's rule says.
  void Respond(platform::pipe::PipeServeLoop::RequestId request, const Question& question);
  void Answered();
  AnswerRule Choose(const std::wstring& body) const;
  void Add(AnswerRule rule);
  void ChangeTable(const std::function<void(AnswerTable&)>& change);

  const std::wstring m_pipeName;
  platform::pipe::PipeServeLoop m_loop;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_questionCame;
  // Replaced whole, so that a question being matched keeps the one it took.
  std::shared_ptr<const AnswerTable> m_table;
  std::deque<Question> m_questions;
  std::size_t m_recordLimit = kDefaultRecordLimit;
  std::size_t m_questionCount = 0;
  std::size_t m_handled = 0;
  std::function<void(const Question&)> m_sink;
  std::function<void()> m_batchSink;
};

}  // namespace testkit
