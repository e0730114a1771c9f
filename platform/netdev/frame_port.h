// FramePort: whole Ethernet frames in and out of one Linux interface. Two
// kinds: a packet socket on an existing device (the wire under a card), and
// a TAP device it creates (the protocol stack over a virtual miniport).
// Reads block until a frame comes, the port is shut, or a short poll limit
// passes; nothing here knows what the frames carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/unique_fd.h"

namespace platform::netdev {

using MacAddress = std::array<std::uint8_t, 6>;

class FramePort {
 public:
  // A packet socket bound to `device` in the caller's network namespace, in
  // promiscuous mode and blind to its own sends. Frames are received as they
  // were on the wire: an 802.1Q tag the kernel took out is put back. Invalid
  // on failure (`error` says why).
  static FramePort OpenDevice(const std::string& device, std::string* error);
  // The same for a device of the network namespace at `namespacePath`
  // ("/proc/<pid>/ns/net"); the calling thread stays in its own namespace.
  static FramePort OpenDeviceIn(const std::string& namespacePath, const std::string& device, std::string* error);
  // Creates the TAP device `name` (no packet-information header). Invalid on failure.
  static FramePort CreateTap(const std::string& name, std::string* error);

  FramePort() = default;
  bool Valid() const { return m_fd.Valid(); }
  const std::string& name() const { return m_name; }

  // The next frame into `buffer`: its length, 0 when none came within
  // `waitMs`, -1 when the port failed.
  long Receive(std::uint8_t* buffer, std::size_t capacity, int waitMs);
  // False when the frame could not be sent whole.
  bool Send(const std::uint8_t* frame, std::size_t bytes);

 private:
  FramePort(UniqueFd fd, std::string name) : m_fd(std::move(fd)), m_name(std::move(name)) {}
  // A packet socket's read, with the tag from the auxiliary data put back.
  long ReceiveWithTag(std::uint8_t* buffer, std::size_t capacity);

  UniqueFd m_fd;
  std::string m_name;
  bool m_vlanAuxData = false;
};

// The device's hardware address; false when it cannot be read.
bool ReadMacAddress(const std::string& device, MacAddress* out);
// Turns off the offloads that would hand a packet socket frames larger than
// the link or with checksums left to the hardware (checksumming, segmentation
// and receive coalescing). False when the device refuses.
bool DisableOffloads(const std::string& device, std::string* error);

}  // namespace platform::netdev
