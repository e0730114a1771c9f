// CScriptedClientQuestions: a user's client interface whose client program
// is played in-process from a table of answers, for the replay tool, the
// tests and the benchmarks of the filter. It is a CMyClientInterface over a
// transport (core/service/client/client_transport.h) that answers each
// question from the table on the caller's own thread: a decision writes the
// same questions, reads the answers by the same rules and falls back alike
// as it would against the real client, without a pipe or a thread hand-off.
//
// Table: an AnswerTable (tests/answertable), the one the fake client and the
// replay tool use too: the first rule in the order added whose pattern fits
// the question body decides; else the default, which at first is "not
// reached" (as if no client ran). An answered reply gets the trailer
// "!<id>~~!" that the real client adds; a raw one goes as it stands. In
// process an empty message, a hang and no answer are all read as no answer
// ("norapp").
// Queued questions (notices, logs, a connection's login) are recorded and
// answered alike, but do not pass the question hook. After Stop every
// question is recorded and gets no answer ("norapp"), until Start.
//
// Threads: any number of callers at once; rules may be changed while they
// ask (each question sees one whole table).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/client/my_client_interface.h"
#include "tests/answertable/answer_table.h"

namespace core::service {

class CScriptedClientQuestions final : public CMyClientInterface {
 public:
  using AnswerKind = testkit::AnswerKind;

  CScriptedClientQuestions();
  ~CScriptedClientQuestions() override;

  void AnswerExact(std::wstring body, std::wstring reply, AnswerKind kind = AnswerKind::Answer);
  void AnswerPrefix(std::wstring prefix, std::wstring reply, AnswerKind kind = AnswerKind::Answer);
  void AnswerContaining(std::wstring part, std::wstring reply, AnswerKind kind = AnswerKind::Answer);
  void SetDefault(std::wstring reply, AnswerKind kind = AnswerKind::Answer);
  // Replaces every rule (the default stays).
  void SetRules(std::vector<testkit::AnswerRule> rules);
  // Replaces every rule and the default.
  void SetTable(testkit::AnswerTable table);
  void ClearRules();

  // Every question body asked so far, in order (waited and queued ones
  // alike), unless recording is off (benchmarks).
  std::vector<std::wstring> Questions() const;
  // How many recorded questions begin with `prefix`.
  std::size_t CountAsked(std::wstring_view prefix) const;
  void ClearQuestions();
  void SetRecording(bool on);

  // Called on the asking thread with each waited question before it is
  // answered (tests hold a question there).
  void SetQuestionHook(std::function<void(std::wstring_view)> hook);

  // Questions asked without waiting (the site and application questions
  // of a decision on a loop) are held, unanswered, until the test answers them one by one in
  // the order asked; Stop drops them unanswered ("norapp"). Off at
  // first: such questions are answered at once on the asking thread.
  void HoldAnswersWithoutWait(bool hold);
  // True once `count` questions are held (waits up to 30 s).
  bool WaitForHeld(std::size_t count);
  std::size_t HeldCount() const;
  // Answers the oldest held question from the table, on this thread; false
  // when none is held.
  bool AnswerOldestHeld();

  // The kind GetClientKind gives (ClientKind_None at first).
  void SetClientKind(int kind) { m_clientKind.store(kind); }
  // The path SetClientPath was last given.
  std::wstring ClientPath() const;

  // Start serves questions again after Stop; no thread is made.
  bool Start() override;
  void Stop() override;
  using CMyClientInterface::GetClientKind;
  int GetClientKind() override { return m_clientKind.load(); }
  void SetClientPath(std::wstring_view fullPath) override;

 private:
  // The transport that answers from the table.
  class Script;

  explicit CScriptedClientQuestions(std::shared_ptr<Script> script);

  const std::shared_ptr<Script> m_script;
  std::atomic<int> m_clientKind;
  mutable std::mutex m_pathLock;
  std::wstring m_clientPath;
};

}  // namespace core::service
