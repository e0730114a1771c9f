#include "platform/ui/gtk/view_rendezvous.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/launch/desktop_launch.h"
#include "platform/text/random_bytes.h"

// After the suite's own headers: GLib defines TRUE and FALSE as macros.
#include <glib-unix.h>

namespace platform::ui {
namespace {

constexpr std::size_t kTokenLength = launch::kRendezvousTokenLength;
constexpr std::string_view kNamePrefix = "kinshield-view-";

// The abstract address of `token`: a leading NUL, then the name.
socklen_t AddressOf(const std::string& token, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const std::string name = std::string(kNamePrefix) + token;
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool PeerOf(int fd, SocketPeer* peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) return false;
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  return true;
}

}  // namespace

std::string MakeViewToken() {
  unsigned char bytes[kTokenLength / 2];
  if (!text::FillRandomBytes(bytes, sizeof bytes)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0F]);
  }
  return token;
}

bool IsViewToken(std::string_view token) { return launch::IsRendezvousToken(token); }

struct RendezvousListener::Impl {
  UniqueFd socket;
  guint watch = 0;
  std::function<void(UniqueFd, SocketPeer)> connected;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace {

gboolean OnIncoming(gint, GIOCondition, gpointer data) {
  auto* impl = static_cast<RendezvousListener::Impl*>(data);
  for (;;) {
    UniqueFd connection(::accept4(impl->socket.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return G_SOURCE_CONTINUE;
    }
    SocketPeer peer;
    if (!PeerOf(connection.Get(), &peer)) continue;
    std::shared_ptr<bool> still = impl->alive;
    impl->connected(std::move(connection), peer);
    if (!*still) return G_SOURCE_REMOVE;
  }
}

}  // namespace

std::unique_ptr<RendezvousListener> RendezvousListener::Listen(
    const std::string& token, std::function<void(UniqueFd, SocketPeer)> connected) {
  if (!IsViewToken(token) || !connected) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->socket) return nullptr;
  sockaddr_un address{};
  const socklen_t length = AddressOf(token, &address);
  if (::bind(impl->socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(impl->socket.Get(), 4) != 0) {
    return nullptr;
  }
  impl->connected = std::move(connected);
  impl->watch = g_unix_fd_add(impl->socket.Get(), G_IO_IN, OnIncoming, impl.get());
  return std::unique_ptr<RendezvousListener>(new RendezvousListener(std::move(impl)));
}

RendezvousListener::RendezvousListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

RendezvousListener::~RendezvousListener() {
  *m_impl->alive = false;
  if (m_impl->watch != 0) g_source_remove(m_impl->watch);
}

UniqueFd ConnectRendezvous(const std::string& token, SocketPeer* peer) {
  if (!IsViewToken(token)) return {};
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  sockaddr_un address{};
  const socklen_t length = AddressOf(token, &address);
  int result;
  do {
    result = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return {};
  SocketPeer found;
  if (!PeerOf(socket.Get(), &found)) return {};
  if (peer != nullptr) *peer = found;
  return socket;
}

}  // namespace platform::ui
