#include "drivers/framehost/real_frame_bridge.h"

#include <algorithm>
#include <vector>

namespace framehost {
namespace {

constexpr std::size_t kFrameCapacity = 9018 + 64;
constexpr int kPollMs = 100;

platform::netdev::FramePort OpenWire(const BridgeOptions& options, std::string* error) {
  if (options.wireNamespace.empty()) return platform::netdev::FramePort::OpenDevice(options.wireDevice, error);
  return platform::netdev::FramePort::OpenDeviceIn(options.wireNamespace, options.wireDevice, error);
}

}  // namespace

bool RealFrameBridge::Start(const BridgeOptions& options, std::string* error) {
  m_tap = platform::netdev::FramePort::CreateTap(options.tapName, error);
  if (!m_tap.Valid()) return false;
  // The card's address is the TAP's: the system's frames already carry it.
  platform::netdev::MacAddress address{};
  if (!platform::netdev::ReadMacAddress(options.tapName, &address)) {
    *error = "cannot read the address of " + options.tapName;
    return false;
  }
  m_wire = OpenWire(options, error);
  if (!m_wire.Valid()) return false;
  ntemu::AdapterConfig config;
  config.name = u"\\Device\\" + std::u16string(options.wireDevice.begin(), options.wireDevice.end());
  config.upperBinding = u"\\Device\\netwedge_" + std::u16string(options.tapName.begin(), options.tapName.end());
  std::copy(address.begin(), address.end(), config.address.begin());
  config.receiveSlots = 256;
  m_card = std::make_unique<ntemu::EmulatedAdapter>(m_world, config, [this](const UCHAR* frame, std::size_t bytes) {
    m_wire.Send(frame, bytes);
    ++m_down;
  });
  if (m_world.BindAdapter(*m_card) != NDIS_STATUS_SUCCESS) {
    *error = "netwedge did not bind the card";
    m_card.reset();
    return false;
  }
  m_stack = std::make_unique<ntemu::UpperProtocol>(m_world, config.upperBinding, [this](const UCHAR* frame, std::size_t bytes) {
    m_tap.Send(frame, bytes);
    ++m_up;
  });
  if (!m_stack->bound()) {
    *error = "no virtual miniport over the card";
    Stop();
    return false;
  }
  m_stopping = false;
  m_wireReader = std::thread([this] { ReadWire(); });
  m_tapReader = std::thread([this] { ReadTap(); });
  return true;
}

void RealFrameBridge::Stop() {
  m_stopping = true;
  if (m_wireReader.joinable()) m_wireReader.join();
  if (m_tapReader.joinable()) m_tapReader.join();
  m_stack.reset();
  if (m_card != nullptr) {
    m_world.UnbindAdapter(*m_card);
    m_card->WaitPacketsReturned();
    m_card.reset();
  }
}

void RealFrameBridge::ReadWire() {
  std::vector<std::uint8_t> frame(kFrameCapacity);
  while (!m_stopping) {
    const long n = m_wire.Receive(frame.data(), frame.size(), kPollMs);
    if (n < 0) break;
    if (n > 0) m_card->IndicatePacket(frame.data(), static_cast<std::size_t>(n));
  }
}

void RealFrameBridge::ReadTap() {
  std::vector<std::uint8_t> frame(kFrameCapacity);
  while (!m_stopping) {
    const long n = m_tap.Receive(frame.data(), frame.size(), kPollMs);
    if (n < 0) break;
    if (n > 0) m_stack->Send(frame.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace framehost
