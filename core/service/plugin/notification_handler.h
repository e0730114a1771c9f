// CNotificationHandler: the core's answer to the engine's point-product
// notifications (a connection that one of the core's rules leaves to the
// point product). It writes the connection to the standard output and
// answers: web traffic to port 80 is blocked and reset, anything else passes.
//
// The registration does not hand the handler to the engine, so in the
// running service it is never called; it is kept for diagnosis. Calls come
// on the engine's threads.
#pragma once

#include <atomic>

#include "platform/nrvfire/fw_control.h"
#include "platform/nrvfire/fw_notify.h"

namespace core::service {

class CNotificationHandler final : public NrvFire::IPointProductNotify {
 public:
  CNotificationHandler() = default;
  CNotificationHandler(const CNotificationHandler&) = delete;
  CNotificationHandler& operator=(const CNotificationHandler&) = delete;

  // The control object to answer through (not owned); none at construction.
  void SetControl(NrvFire::IPyrolithControl* control) { m_control.store(control); }

  void OnRegistered() override {}
  // Writes the notification and, for a rule that calls the plug-in, answers
  // it (when a control object is set). Returns the notification's result.
  NrvFire::FWSTATUS OnNotify(NrvFire::INotification* notification) override;
  void OnPolicyChanged(const GUID&) override {}
  void OnUnregistered() override {}

 private:
  std::atomic<NrvFire::IPyrolithControl*> m_control{nullptr};
};

}  // namespace core::service
