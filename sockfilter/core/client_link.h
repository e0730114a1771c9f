// The link from a filtered program to its user's client: one connection per
// process, one question on it at a time, each question framed by the client
// request protocol (common/protocol) in UTF-8 and matched with its answer
// by id.
//
// Retry policy: up to kAttempts sends of a question, each followed by up to
// kReceivesPerAttempt waits for its answer; after a failed attempt the link
// is closed and opened again. Unlike the bare policy, one question never
// holds its caller past kQuestionLimitMs in all (a silent or dribbling
// listener cannot hang the program for minutes), and a client that cannot
// be reached is not waited for: the link is opened at most kOpenTries times
// for a question, without pauses, and the question fails at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sockfilter/core/link_transport.h"
#include "sockfilter/core/reply_reader.h"
#include "sockfilter/core/request_id.h"

namespace sockfilter {

enum class RequestResult { Answered = 0, SendFailed = 1, NoReply = 2 };

// What the decisions need of the link (a seam for their tests).
class ClientQuestions {
 public:
  virtual ~ClientQuestions() = default;
  // Asks `text`; on Answered, `reply` is the answer's reply text.
  virtual RequestResult MakeRequest(std::wstring_view text, std::wstring& reply) = 0;
  // Whether the client can be asked: true when the link is open; otherwise
  // up to kReachAttempts opens.
  virtual bool Reachable() = 0;
};

class ClientLink final : public ClientQuestions {
 public:
  static constexpr int kAttempts = 14;
  static constexpr int kReceivesPerAttempt = 10;
  static constexpr int kOpenTries = 2;
  static constexpr int kReachAttempts = 4;
  static constexpr std::int64_t kQuestionLimitMs = 20000;
  // "PX:monitordata" questions longer than this are answered at once, empty.
  static constexpr std::size_t kMaxMonitorDataChars = 5000;

  explicit ClientLink(LinkTransport& transport, std::int64_t questionLimitMs = kQuestionLimitMs)
      : m_transport(transport), m_questionLimitMs(questionLimitMs) {}

  RequestResult MakeRequest(std::wstring_view text, std::wstring& reply) override;
  bool Reachable() override;
  // The transport, for the owner's look at the connection (under no lock:
  // only while no question runs, or for a test of the socket).
  LinkTransport& Transport() { return m_transport; }

 private:
  bool OpenLocked();
  bool WaitForReply(std::uint32_t id, std::int64_t deadline, std::wstring& reply);

  LinkTransport& m_transport;
  const std::int64_t m_questionLimitMs;
  std::mutex m_mutex;  // one question at a time, for its whole cycle
  ReplyReader m_reader;
  RequestIdGenerator m_ids;
};

}  // namespace sockfilter
