// Where the client and its view process find each other: a listening Unix
// socket in the abstract namespace, named by a token that the client draws
// at random and hands to whoever starts the view. Anyone on the machine can
// see such a name and connect, so each side checks who connected (the
// kernel's credentials of the other end) before it believes a word.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::ui {

// A fresh token: 32 lower-case hexadecimal digits; empty when the kernel
// gives no random bytes.
std::string MakeViewToken();
// True for a text of that form (what a starter may pass on).
bool IsViewToken(std::string_view token);

// Who is at the other end of a connected socket, as the kernel saw it when
// the connection was made.
struct SocketPeer {
  std::int32_t pid = 0;
  std::uint32_t uid = 0xFFFFFFFFu;
};

class RendezvousListener {
 public:
  // Listens under `token` (IsViewToken) on the user-interface thread's loop;
  // each connection is handed to `connected` with its peer. Null when the
  // name is taken or the socket cannot be made.
  static std::unique_ptr<RendezvousListener> Listen(const std::string& token,
                                                    std::function<void(UniqueFd, SocketPeer)> connected);
  ~RendezvousListener();
  RendezvousListener(const RendezvousListener&) = delete;
  RendezvousListener& operator=(const RendezvousListener&) = delete;

  struct Impl;

 private:
  explicit RendezvousListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Connects to the listener of `token`, waiting for nothing; an invalid
// descriptor when there is none. `peer` gets the listener's process.
UniqueFd ConnectRendezvous(const std::string& token, SocketPeer* peer);

}  // namespace platform::ui
