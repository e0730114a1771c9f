// The receiving end of the channel (sink_folder.h, sink_message.h): one
// datagram socket of a program, bound in its user's sink folder, that
// learns from the kernel who sent each datagram (SO_PASSCRED), and answers
// a sender on the sender's own address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::sink {

struct SinkDatagram {
  std::size_t size = 0;  // the datagram's real length (a longer one than kept is cut)
  std::optional<std::uint32_t> message;  // when it is a broadcast's size
  bool credentialsKnown = false;  // the kernel named the sender
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::string senderAddress;  // raw socket address; empty: the sender has none
};

class SinkSocket {
 public:
  SinkSocket() = default;

  // A new sink named `name` in the opened folder `folderFd`. An entry of
  // that name left by an ended program is replaced. An invalid socket when
  // it cannot be made.
  static SinkSocket Bind(int folderFd, std::string_view name);

  bool Valid() const { return m_socket.Valid(); }
  int Descriptor() const { return m_socket.Get(); }

  // Waits for the next datagram. False when the socket failed (not on a
  // signal, which is retried) or was shut down.
  bool Receive(SinkDatagram& out);

  // Sends `text` back to the sender of `datagram`; false when it has no
  // address or the send fails. Never waits for room.
  bool Answer(const SinkDatagram& datagram, std::string_view text);

  // Gives up the descriptor without closing it: the program that the sink
  // lives in closed it already, and its number may be another file now.
  void Forget() { (void)m_socket.Release(); }

 private:
  UniqueFd m_socket;
};

}  // namespace platform::sink
