// CRequestPortTransport: a client transport to a user's client over the
// loopback request port it serves in provider mode, where the client does
// not bind to the core and serves no listener pipe. The question goes as the
// request protocol frames it ("<id>!<body>~~!", UTF-8) on a connection of
// its own, and the answer is read up to its "~~!".
//
// The port comes from the user's entry in the request-port table, which
// only that user can make, and change: anyone may listen on a port above
// 1023, and the user may name a listener of her own there. So the
// listener must be root's, or the user's genuine client: the very process
// the core started for her (its record, platform/process/client_record.h),
// running its program untouched and alone holding the connection
// (platform/process/genuine_process.h). Another user's listener never gets
// the question (the kernel knows whose it is at once); a listener of hers
// can be told by the process that holds the connection only once it has
// accepted it, so its answer is judged when it has come, and from anything
// but her genuine client it is not taken: the question counts as not
// reached, and the core's log says why.
//
// Threads: any number of askers at once, each on its own connection. Each
// step waits at most its time-out, so no question waits for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/service/client/client_transport.h"

namespace core::service {

class CRequestPortTransport final : public CAnsweringTransport {
 public:
  struct Options {
    std::uint32_t uid = 0;                  // whose client
    std::function<std::uint16_t()> port;    // read at each question
    int timeoutMs = 15000;                  // connect, send, and the whole answer
  };

  explicit CRequestPortTransport(Options options) : m_options(std::move(options)) {}

  // One question, carried on the calling thread: connect, send, read the
  // answer, each step within the time-out.
  ClientAnswerResult Answer(std::wstring_view request, std::wstring& answer) override;

 private:
  const Options m_options;
  std::atomic<std::uint32_t> m_nextId{1};
};

}  // namespace core::service
