#include "client/requests/request_server.h"

#include <chrono>
#include <thread>

#include "common/log/lw_logger.h"
#include "common/sync/thread_tracking.h"
#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"
#include "common/requestport/filter_link.h"
#include "common/requestport/request_port_table.h"

namespace client::requests {

std::size_t IncompleteUtf8Tail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 1;
    if ((byte & 0xE0) == 0xC0) length = 2;
    else if ((byte & 0xF0) == 0xE0) length = 3;
    else if ((byte & 0xF8) == 0xF0) length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

bool RequestStream::Feed(std::string_view bytes, std::string& reply, RequestHandlers& handlers) {
  std::string joined;
  if (!m_partial.empty()) {
    joined = std::move(m_partial);
    joined.append(bytes);
    m_partial.clear();
    bytes = joined;
  }
  const std::size_t tail = IncompleteUtf8Tail(bytes);
  m_partial.assign(bytes.substr(bytes.size() - tail));
  std::wstring text = platform::text::Utf8ToWide(bytes.substr(0, bytes.size() - tail));
  if (const std::size_t zero = text.find(L'\0'); zero != std::wstring::npos) {
    // The text of a read ends at its first zero; a cut sequence after it
    // belongs to nothing.
    text.resize(zero);
    m_partial.clear();
  }
  m_text += text;
  std::wstring answers;
  ProcessReceived(m_text, answers, handlers);
  reply += platform::text::WideToUtf8(answers);
  return m_text.size() <= kMaxUnframedUnits;
}

namespace {

// The same user's programs, and root's (the core and the tools).
platform::tcp::LoopbackServer::Options PeersOf(std::uint32_t ownerUid, std::filesystem::path linkPath) {
  platform::tcp::LoopbackServer::Options options;
  options.acceptPeer = [ownerUid](std::uint32_t uid) { return uid == ownerUid || uid == 0; };
  options.unixPath = std::move(linkPath);
  options.unixOwner = ownerUid;
  return options;
}

}  // namespace

CRequestServer::CRequestServer(RequestHandlers& handlers, std::uint32_t ownerUid, std::filesystem::path linkPath)
    : m_handlers(handlers), m_server(*this, PeersOf(ownerUid, std::move(linkPath))) {}

CRequestServer::~CRequestServer() { m_server.Stop(); }

bool CRequestServer::Start(std::uint16_t port) { return m_server.Start(port); }

void CRequestServer::OnOpen(std::uint64_t id) { m_streams[id]; }

bool CRequestServer::OnReceive(std::uint64_t id, std::string_view bytes, std::string& reply) {
  if (m_streams[id].Feed(bytes, reply, m_handlers)) return true;
  common::log::LWLogger::Instance().Log(4, L"CRequestConnection::Poll:unframed text over %u units, closed",
                                        static_cast<unsigned>(kMaxUnframedUnits));
  return false;
}

void CRequestServer::OnClose(std::uint64_t id) { m_streams.erase(id); }

namespace {

std::mutex g_serverLock;
std::unique_ptr<CRequestServer> g_server;
bool g_serverRan = false;

}  // namespace

bool StartRequestServerThread() {
  std::lock_guard hold(g_serverLock);
  if (g_serverRan) return false;
  g_serverRan = true;
  const std::uint16_t port = common::requestport::RequestPortForUser();
  const std::uint32_t uid = platform::folders::CurrentUid();
  auto server = std::make_unique<CRequestServer>(SessionRequestHandlers(), uid, common::requestport::FilterLinkPath(uid));
  if (!server->Start(port)) return false;
  // Without its link the member's programs reach no client and are
  // refused every connection: said once, where the parent looks.
  if (server->WaitListening() != 0 && !server->ServesFilterLink()) {
    common::log::LWLogger::Instance().Log(4, L"CRequestServer::Start:the filter link %s is not served",
                                          common::requestport::FilterLinkPath(uid).wstring().c_str());
  }
  g_server = std::move(server);
  return true;
}

bool StopRequestServerThread(int limitMs) {
  std::unique_ptr<CRequestServer> server;
  {
    std::lock_guard hold(g_serverLock);
    g_serverRan = true;
    server = std::move(g_server);
  }
  if (server) server->Stop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (common::sync::TrackedThreadCount() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::uint16_t RequestServerPort() {
  std::lock_guard hold(g_serverLock);
  return g_server ? g_server->Port() : 0;
}

}  // namespace client::requests
