#include "client/requests/filter_notices.h"

#include "common/log/lw_logger.h"

namespace client::requests {
namespace {

std::function<void(unsigned)>& Receiver() {
  static std::function<void(unsigned)> receiver;
  return receiver;
}

}  // namespace

void SetSocketFilterReceiver(std::function<void(unsigned message)> receiver) { Receiver() = std::move(receiver); }

void BroadcastToSocketFilterWindows(unsigned message) {
  common::log::LWLogger::Instance().Log(1, L"BroadcastToSocketFilterWindows:0x%X", message);
  if (Receiver()) Receiver()(message);
}

void NotifyToolbarWindows(unsigned) {}

void RestartAccessProtection(ParentalCtrlClientBinding* binding, bool socketFilterMode) {
  if (binding != nullptr && !socketFilterMode) binding->StartAccessProtection();
}

void NotifyUserDataChanged(ParentalCtrlClientBinding* binding, bool socketFilterMode) {
  if (socketFilterMode) {
    BroadcastToSocketFilterWindows(kSocketFilterRefreshUserData);
  } else if (binding != nullptr) {
    binding->RefreshUserData();
  }
}

void NotifyCutConnections(ParentalCtrlClientBinding* binding, bool socketFilterMode) {
  if (socketFilterMode) {
    BroadcastToSocketFilterWindows(kSocketFilterCutConnections);
  } else if (binding != nullptr) {
    binding->KillConnections();
  }
}

}  // namespace client::requests
