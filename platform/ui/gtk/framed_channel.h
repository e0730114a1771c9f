// Framed messages on a connected Unix stream socket, on the user-interface
// thread's GLib loop: what the client and its view process say to each
// other. Reading and writing never wait; what the socket does not take yet
// is queued and written as it drains. The peer is not trusted: a frame
// longer than the channel's limit closes the channel.
//
// Handlers run on the loop; either may destroy the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::ui {

struct FramedChannelHandlers {
  std::function<void(std::string message)> message;
  // The peer hung up, sent a frame past the limit, or the socket failed;
  // called once, and nothing is read or sent after it.
  std::function<void()> closed;
};

class FramedChannel {
 public:
  // Takes the connected socket (made non-blocking here).
  static std::unique_ptr<FramedChannel> Adopt(UniqueFd socket, FramedChannelHandlers handlers,
                                              std::size_t maxMessageSize);
  ~FramedChannel();
  FramedChannel(const FramedChannel&) = delete;
  FramedChannel& operator=(const FramedChannel&) = delete;

  // Queues one message; nothing once closed. A queue past 128 MiB (the
  // peer reads nothing) closes the channel.
  void Send(std::string_view message);
  bool IsOpen() const;
  // The process that wrote the bytes of the latest message, as the kernel
  // names it when the socket passes credentials (SO_PASSCRED); 0 before any
  // or without them.
  std::int32_t SenderPid() const;

  struct Impl;

 private:
  explicit FramedChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::ui
