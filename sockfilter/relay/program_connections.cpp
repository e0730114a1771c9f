#include "sockfilter/relay/program_connections.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace sockfilter {
namespace {

// A listener on the loopback address of `family`, on a port of the
// system's choice; its endpoint in `out`.
platform::UniqueFd Listen(int family, HelperEndpoint& out) {
  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    const int only = 1;
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    return {};
  }
  length = sizeof address;
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  out = HelperEndpoint{};
  if (family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out.address.data(), &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    out.v6 = true;
    std::memcpy(out.address.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
  }
  return fd;
}

// An IPv4 address as an IPv6 socket sees it is the same program's address.
HelperEndpoint Plain(HelperEndpoint endpoint) {
  if (!endpoint.v6) return endpoint;
  const Destination unmapped = Unmapped(endpoint.ToDestination());
  return unmapped.family == Destination::Family::Ipv4 ? HelperEndpoint::Of(unmapped) : endpoint;
}

}  // namespace

ProgramConnections::Key ProgramConnections::KeyOf(const HelperEndpoint& endpoint) {
  const HelperEndpoint plain = Plain(endpoint);
  Key key{};
  key.first[0] = plain.v6 ? 6 : 4;
  std::copy(plain.address.begin(), plain.address.end(), key.first.begin() + 1);
  key.second = plain.port;
  return key;
}

ProgramConnections::~ProgramConnections() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(m_wake.Get(), &one, sizeof one);
    m_thread.join();
  }
}

bool ProgramConnections::Start() {
  m_listener4 = Listen(AF_INET, m_ipv4);
  if (!m_listener4) return false;
  m_listener6 = Listen(AF_INET6, m_ipv6);
  m_wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wake) return false;
  m_thread = std::thread([this] { Accept(); });
  return true;
}

void ProgramConnections::DropExpiredLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = m_unclaimed.begin(); it != m_unclaimed.end();) {
    if (now - it->second.at >= std::chrono::milliseconds(kUnclaimedMs)) {
      it = m_unclaimed.erase(it);
    } else {
      ++it;
    }
  }
}

void ProgramConnections::Accept() {
  for (;;) {
    pollfd waits[3] = {{m_wake.Get(), POLLIN, 0}, {m_listener4.Get(), POLLIN, 0}, {m_listener6.Get(), POLLIN, 0}};
    const int rc = poll(waits, m_listener6 ? 3 : 2, 1000);
    if (rc < 0 && errno != EINTR) return;
    if (waits[0].revents != 0) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpiredLocked(now);
    for (int i = 1; i < 3; ++i) {
      if ((waits[i].revents & POLLIN) == 0) continue;
      for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd accepted(
            ::accept4(waits[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted) break;
        HelperEndpoint from;
        if (peer.ss_family == AF_INET) {
          const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
          std::memcpy(from.address.data(), &v4.sin_addr, 4);
          from.port = ntohs(v4.sin_port);
        } else {
          const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
          from.v6 = true;
          std::memcpy(from.address.data(), &v6.sin6_addr, 16);
          from.port = ntohs(v6.sin6_port);
        }
        if (m_unclaimed.size() >= kMaxUnclaimed) {
          auto oldest = m_unclaimed.begin();
          for (auto it = m_unclaimed.begin(); it != m_unclaimed.end(); ++it) {
            if (it->second.at < oldest->second.at) oldest = it;
          }
          m_unclaimed.erase(oldest);
        }
        m_unclaimed[KeyOf(from)] = Arrival{std::move(accepted), now};
      }
    }
    m_arrived.notify_all();
  }
}

platform::UniqueFd ProgramConnections::Claim(const HelperEndpoint& programLocal, int timeoutMs) {
  const Key key = KeyOf(programLocal);
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto found = [&] { return m_unclaimed.find(key) != m_unclaimed.end(); };
  if (!m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), found)) return {};
  auto it = m_unclaimed.find(key);
  platform::UniqueFd fd = std::move(it->second.fd);
  m_unclaimed.erase(it);
  return fd;
}

}  // namespace sockfilter
