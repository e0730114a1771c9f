#include "core/service/plugin/notification_handler.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/service/plugin/pyrolith_ids.h"

namespace core::service {
namespace {

std::string AddressText(const NrvFire::FW_ADDRESS& address) {
  char text[64] = {};
  const std::uint8_t* b = address.bytes;
  if (address.ipVersion == NrvFire::FW_IP_VERSION_4) {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  } else if (address.ipVersion == NrvFire::FW_IP_VERSION_6) {
    std::snprintf(text, sizeof text,
                  "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  }
  return "\t\t" + std::string(text) + "\n";
}

std::uint16_t HostOrder(std::uint16_t networkPort) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&networkPort);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

void WriteOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

NrvFire::FWSTATUS CNotificationHandler::OnNotify(NrvFire::INotification* notification) {
  if (notification == nullptr) return NrvFire::FWSTATUS_INVALID_PARAMETER;
  const std::uint16_t destinationPort = HostOrder(notification->GetDestinationPort());
  std::string out;
  char line[128];
  std::snprintf(line, sizeof line, "    Network Protocol 0x%04X\n", notification->GetProtocol());
  out += line;
  out += "    Src IP Address " + AddressText(notification->GetSourceAddress());
  out += "    Dst IP Address " + AddressText(notification->GetDestinationAddress());
  std::snprintf(line, sizeof line, "    Src port %d", HostOrder(notification->GetSourcePort()));
  out += line;
  std::snprintf(line, sizeof line, "    Dst port %d\n", destinationPort);
  out += line;
  const std::uint8_t* packet = nullptr;
  std::uint32_t length = 0;
  if (notification->GetPacket(&packet, &length)) {
    std::snprintf(line, sizeof line, "    Packet length = %d, packet address = %p\n", static_cast<int>(length),
                  static_cast<const void*>(packet));
    out += line;
  } else {
    out += "    No packet included.\n";
  }
  WriteOut(out);

  if (notification->GetAction(kRuleDecisionValue) == NrvFire::FW_ACTION_CALL_PLUGIN) {
    const bool web = destinationPort == 80;
    WriteOut(web ? "    Ask Lookward - blocking the traffic\n" : "    Ask Lookward - allowing the traffic\n");
    // The handler may be called before anyone gave it a control object;
    // then there is nothing to answer through and the engine's own bound
    // decides.
    if (NrvFire::IPyrolithControl* control = m_control.load()) {
      control->AnswerNotification(notification->GetNotificationId(),
                                  web ? NrvFire::FW_ACTION_BLOCK_AND_RESET_CONNECTION : NrvFire::FW_ACTION_ALLOW, 0,
                                  0);
    }
  }
  return notification->GetResult();
}

}  // namespace core::service
