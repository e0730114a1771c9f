#include "configtool/client_port_connection.h"

#include <vector>

#include "common/requestport/request_port_table.h"
#include "configtool/client_running.h"
#include "platform/folders/known_folders.h"
#include "platform/netfilter/loopback_listener.h"

namespace configtool {
namespace {

constexpr int kCheckTimeoutMs = 1000;

}  // namespace

bool ClientPortConnection::Connect() {
  CheckConnection();
  if (m_connected) return true;
  const bool running = m_options.ensureClient ? m_options.ensureClient() : EnsureClientRunning();
  if (!running) {
    m_why = "the client is not running and could not be started";
    return false;
  }
  const std::uint16_t port = m_options.port != 0 ? m_options.port : common::requestport::RequestPortForUser();
  std::string error;
  platform::tcp::TcpStream stream = platform::tcp::TcpStream::Connect("127.0.0.1", port, &error);
  if (!stream.Valid()) {
    m_why = "the client's request port " + std::to_string(port) + " cannot be reached: " + error;
    return false;
  }
  const std::filesystem::path program = m_options.program.empty() ? InstalledClientProgram() : m_options.program;
  const platform::netfilter::ListenerCheck check =
      platform::netfilter::CheckLoopbackListener(stream.Handle(), platform::folders::CurrentUid(), program);
  bool trusted = check.verdict == platform::netfilter::ListenerVerdict::kProgram;
  if (check.verdict == platform::netfilter::ListenerVerdict::kHidden) {
    trusted = m_options.clientRunning ? m_options.clientRunning() : IsClientRunning();
  }
  if (!trusted) {
    m_why = "the request port " + std::to_string(port) + " is held by " +
            platform::netfilter::ListenerVerdictName(check.verdict) +
            (check.executable.empty() ? std::string() : " (" + check.executable + ")") + ", not the client";
    return false;
  }
  m_stream = std::move(stream);
  m_stream.SetTimeouts(kCheckTimeoutMs * 10, kCheckTimeoutMs * 10);
  m_connected = true;
  return true;
}

void ClientPortConnection::CheckConnection() {
  if (!m_connected) {
    m_stream.Close();
    return;
  }
  // A link the client closed reads as ended.
  if (m_stream.ReadableNow()) Close();
}

void ClientPortConnection::Send(const std::string& request, std::size_t answerLimit) {
  CheckConnection();
  if (!m_connected) return;
  std::vector<char> answer(answerLimit);
  if (!m_stream.SendAll(request) || m_stream.Receive(answer.data(), answer.size()) <= 0) Close();
}

void ClientPortConnection::Close() {
  m_stream.Close();
  m_connected = false;
}

}  // namespace configtool
