// CScriptedClientQuestions: a user's client program played in-process from a
// table of answers, for the replay tool, the tests and the benchmarks of the
// filter. It writes every question exactly as the client would receive it on
// the listener pipe (the body, without id and trailer), answers it from the
// table on the caller's own thread, and reads the answer by the same rules
// as CMyClientInterface, so a decision runs as it would against the real
// client, without a pipe or a thread hand-off.
//
// Table: the first rule in the order added whose pattern equals (exact),
// begins (prefix) or occurs in (contains) the question decides; else the default, which at first is
// "not reached" (as if no client ran). An answered reply gets the trailer
// "!<n>~~!" that the real client adds.
//
// Threads: any number of callers at once; rules may be changed while they
// ask (each question sees one whole table).
#pragma once

#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/filter/client_questions.h"

namespace core::service {

class CScriptedClientQuestions final : public IClientQuestions {
 public:
  enum class Outcome {
    Answer,      // the reply, with its trailer
    NoAnswer,    // the client runs but gave no answer ("norapp")
    NotReached,  // the client could not be reached ("nosapp")
  };
  enum class Match { Exact, Prefix, Contains };
  struct Rule {
    Match match = Match::Exact;
    std::wstring pattern;
    std::wstring reply;
    Outcome outcome = Outcome::Answer;
  };

  CScriptedClientQuestions();
  ~CScriptedClientQuestions() override;

  void AnswerExact(std::wstring body, std::wstring reply, Outcome outcome = Outcome::Answer);
  void AnswerPrefix(std::wstring prefix, std::wstring reply, Outcome outcome = Outcome::Answer);
  void AnswerContaining(std::wstring part, std::wstring reply, Outcome outcome = Outcome::Answer);
  void SetDefault(std::wstring reply, Outcome outcome = Outcome::Answer);
  // Replaces every rule (the default stays).
  void SetRules(std::vector<Rule> rules);
  void ClearRules();

  // Every question asked so far, in order (waited and queued ones alike),
  // unless recording is off (benchmarks).
  std::vector<std::wstring> Questions() const;
  // How many recorded questions begin with `prefix`.
  std::size_t CountAsked(std::wstring_view prefix) const;
  void ClearQuestions();
  void SetRecording(bool on) { recording_.store(on); }

  // Called on the asking thread with each waited question before it is
  // answered (tests hold a question there).
  void SetQuestionHook(std::function<void(std::wstring_view)> hook);

  // The kind GetClientKind gives (ClientKind_None at first).
  void SetClientKind(int kind) { clientKind_.store(kind); }
  // The path SetClientPath was last given.
  std::wstring ClientPath() const;

  bool Start() override;
  void Shutdown() override;

  std::int32_t CachedClientState() const override { return clientState_.load(); }
  void SetClientState(std::int32_t state) override;
  std::int32_t GetClientState() override;
  bool DoesUserNeedToLoginManually() override;
  int GetClientKind() override { return clientKind_.load(); }
  void SetClientPath(std::wstring_view fullPath) override;

  bool ShouldBlockSite(LONGLONG connectionId, std::string_view url, std::string& reason) override;
  bool ShouldBlockApplication(LONGLONG connectionId, std::uint16_t port, std::wstring_view exeFileName) override;
  void ReportApplication(std::wstring_view exeFileName, std::wstring_view fullPath, std::uint16_t port) override;
  bool ShouldCategorizeSSL() override;
  void NotifyUserOfSSLBlock(LONGLONG connectionId) override;
  bool IsEmailFilteringOn() override;
  bool ClientLogin() override;
  void ClientLogin(LONGLONG connectionId) override;
  bool MetroLogin(std::string_view user, std::string_view password, std::string_view flag,
                  std::string& status) override;
  bool SupportsMetroMode() override;
  bool IsInMetroMode() override;
  void ShowToast(LONGLONG connectionId) override;
  bool FetchList(std::string_view listName, std::string& list) override;

  bool ShouldBlockProtocol(std::int32_t packetRuleId) override;
  bool ShouldMonitorProtocol(std::int32_t watchRuleId) override;
  bool SendMonitorData(LONGLONG connectionId, bool inbound, std::int32_t protocolType,
                       std::span<const std::uint8_t> data, std::string& records) override;
  bool LogBadWord(std::wstring_view text, std::wstring_view word) override;
  void LogHttpPOSTData(LONGLONG connectionId, std::wstring_view url, std::wstring_view first,
                       std::wstring_view second) override;
  bool ShouldBlockEmailAddress(bool incoming, std::wstring_view address) override;
  bool ShouldBlockEmailAccount(std::wstring_view account) override;
  ClientAnswerResult QueryClient(std::wstring_view request, std::wstring& answer) override;

 private:
  struct Table {
    std::vector<Rule> rules;
    Rule fallback{Match::Exact, L"", L"", Outcome::NotReached};
  };

  // Records a queued question; nothing is answered.
  void Queue(std::wstring_view request);
  bool AnsweredYesAt3(std::wstring_view request);
  bool AnsweredStartsWith(std::wstring_view request, std::wstring_view prefix);
  std::shared_ptr<const Table> CurrentTable() const;
  void Publish(std::shared_ptr<const Table> table);

  mutable std::mutex lock_;  // table_, questions_, clientPath_, hook_
  std::shared_ptr<const Table> table_;
  std::shared_ptr<const std::function<void(std::wstring_view)>> hook_;
  std::vector<std::wstring> questions_;
  std::wstring clientPath_;
  std::atomic<bool> recording_{true};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> nextId_{100};
  std::atomic<int> clientKind_;
  std::atomic<std::int32_t> clientState_;
  std::atomic<std::int32_t> autoLoginState_;
};

}  // namespace core::service
