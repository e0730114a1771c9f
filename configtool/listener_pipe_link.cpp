#include "configtool/listener_pipe_link.h"

#include "common/protocol/client_protocol.h"
#include "platform/pipe/pipe_client.h"
#include "platform/pipe/pipe_name.h"
#include "platform/process/sid.h"
#include "platform/session/console_session.h"

namespace configtool {

std::wstring ListenerPipeOf(std::uint32_t uid) {
  return std::wstring(platform::pipe::kListenerPipePrefix) +
         platform::process::SidToString(platform::process::UserSid(uid));
}

std::optional<std::wstring> ConsoleListenerPipe() {
  const auto console = platform::session::ConsoleSession::FindActive();
  if (!console) return std::nullopt;
  return ListenerPipeOf(console->uid());
}

bool QueryClientOverPipe(const std::wstring& pipe, const std::wstring& body) {
  std::wstring answer;
  return platform::pipe::TransactPipeText(pipe, common::protocol::BuildClientRequest(1, body), answer) ==
         platform::pipe::PipeResult::Ok;
}

}  // namespace configtool
