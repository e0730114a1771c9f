#include "client/requests/filter_notices.h"

#include "common/log/lw_logger.h"
#include "platform/folders/known_folders.h"
#include "platform/sink/sink_broadcast.h"

namespace client::requests {
namespace {

std::function<void(unsigned)>& Receiver() {
  static std::function<void(unsigned)> receiver;
  return receiver;
}

}  // namespace

void SetSocketFilterReceiver(std::function<void(unsigned message)> receiver) { Receiver() = std::move(receiver); }

void BroadcastToSocketFilterWindows(unsigned message) {
  const platform::sink::BroadcastOutcome outcome =
      platform::sink::BroadcastToSinks(platform::folders::CurrentUid(), message);
  common::log::LWLogger::Instance().Log(1, L"BroadcastToSocketFilterWindows:0x%X reached %d, missed %d, stale %d (%hs)",
                                        message, outcome.reached, outcome.missed, outcome.stale,
                                        platform::sink::SinkFolderResultName(outcome.folder));
  if (Receiver()) Receiver()(message);
}

std::vector<std::string> PingSocketFilters(std::chrono::milliseconds wait) {
  platform::sink::BroadcastOutcome outcome =
      platform::sink::BroadcastToSinks(platform::folders::CurrentUid(), kSocketFilterPing, wait);
  common::log::LWLogger::Instance().Log(1, L"PingSocketFilters: reached %d, %d answered", outcome.reached,
                                        static_cast<int>(outcome.answers.size()));
  std::vector<std::string> answers;
  for (auto& answer : outcome.answers) answers.push_back(std::move(answer.text));
  return answers;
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
