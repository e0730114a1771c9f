// RealFrameBridge: one netwedge binding over real interfaces. Its card is a
// packet socket on a Linux device (frames the driver sends go out on the
// wire; frames from the wire are indicated to the driver) and the protocol
// stack above its virtual miniport is a TAP device (frames the system sends
// through the TAP go down through the driver; frames the driver indicates
// are written to the TAP). Each port has a reader thread. The emulated
// kernel and NDIS and the loaded driver must outlive the bridge.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "drivers/ntemu/ndis_world.h"
#include "platform/netdev/frame_port.h"

namespace framehost {

struct BridgeOptions {
  std::string wireDevice;     // the device under the card ("vethA")
  std::string wireNamespace;  // the namespace it lives in ("/proc/<pid>/ns/net"), or empty
  std::string tapName;        // the TAP device to create in the caller's namespace
};

class RealFrameBridge {
 public:
  explicit RealFrameBridge(ntemu::NdisWorld& world) : m_world(world) {}
  ~RealFrameBridge() { Stop(); }
  RealFrameBridge(const RealFrameBridge&) = delete;
  RealFrameBridge& operator=(const RealFrameBridge&) = delete;

  // Opens both ports, binds the card and the stack, and starts the readers.
  bool Start(const BridgeOptions& options, std::string* error);
  // Stops the readers, unbinds, and closes the ports.
  void Stop();

  ntemu::EmulatedAdapter* card() { return m_card.get(); }
  std::uint64_t framesDown() const { return m_down; }
  std::uint64_t framesUp() const { return m_up; }

 private:
  void ReadWire();
  void ReadTap();

  ntemu::NdisWorld& m_world;
  platform::netdev::FramePort m_wire;
  platform::netdev::FramePort m_tap;
  std::unique_ptr<ntemu::EmulatedAdapter> m_card;
  std::unique_ptr<ntemu::UpperProtocol> m_stack;
  std::atomic<bool> m_stopping{false};
  std::atomic<std::uint64_t> m_down{0};
  std::atomic<std::uint64_t> m_up{0};
  std::thread m_wireReader;
  std::thread m_tapReader;
};

}  // namespace framehost
