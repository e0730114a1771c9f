// CPyrolithPlugin: the core's presence in the firewall engine. One exists
// per process, between Start and Stop. On its own worker thread it
// registers the core as the engine's point product, registers the stream
// inspector as the engine's stream plug-in and stores the core's policy
// (CPyrolithRegistration); at stop it undoes all of that on the same thread.
// It also carries two request-pipe commands into the inspector and the
// rules.
//
// While it exists it is wired into the rest of the core: the filters'
// connection control (filter_seams.h) and the clients' logged-out handler
// (CMyClientInterface) reach its inspector.
//
// Threads: Start and Stop come from the service main's thread (Stop
// dispatches that thread's messages while the worker unregisters); the
// request pipe's thread uses the process-wide reference (GetInstance), which
// keeps the plug-in alive for as long as it is held, so a command that runs
// while Stop destroys the plug-in finishes on a live object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/thread/mega_thread_win32.h"
#include "core/service/plugin/notification_handler.h"
#include "core/service/plugin/pyrolith_registration.h"
#include "core/service/streams/stream_callbacks.h"
#include "platform/sync/event.h"

namespace core::service {

class CPyrolithPlugin final : public CMegaThreadWin32 {
 public:
  // Creates the plug-in, sets the process-wide reference, starts the
  // worker (a plug-in whose thread cannot be made simply never registers)
  // and asks it to register, without waiting. Always true; a plug-in that
  // already exists is kept as it is.
  static bool Start();
  // The same with the engine's factory from `source` instead of the
  // platform-library loader.
  static bool Start(PointProductFactorySource source);
  // Unregisters (waiting for the worker), ends the worker, clears the
  // process-wide reference and lets the plug-in go. False, doing nothing,
  // when there is no plug-in.
  static bool Stop();
  // The running plug-in; null before Start and after Stop. Never makes one.
  static std::shared_ptr<CPyrolithPlugin> GetInstance();

  // Called on the worker when the engine refuses the point product because
  // it cannot intercept the users' connections (FWSTATUS_INVALID_STATE,
  // another core holding them): this core would filter nothing. Null: none.
  using RefusedHandler = std::function<void(std::int32_t result)>;
  static void SetRefusedHandler(RefusedHandler handler);

  ~CPyrolithPlugin() override;

  // Asks the worker to register (once per plug-in); does not wait.
  void Register();
  // Asks the worker to unregister and dispatches the caller's messages
  // until it has.
  void Unregister();

  // The content-filter command IgnoreAppWithCertificateName: programs
  // signed by `name` are no longer handed to the inspector.
  void IgnoreAppWithCertificateName(std::wstring_view name);
  // The content-filter command KillConnections: every listed connection of
  // the user is terminated at its next callback.
  void KillConnections(std::wstring_view userSid);

  CStreamInspector& Inspector() { return m_inspector; }
  CPyrolithRegistration& Registration() { return m_registration; }
  CNotificationHandler& NotificationHandler() { return m_notificationHandler; }
  // Whether the last registration had every step succeed; false again once
  // the unregistration has run.
  bool IsRegistered() const { return m_registered.load(); }

 protected:
  bool DoWork() override;

 private:
  explicit CPyrolithPlugin(PointProductFactorySource source);

  bool RegisterWithPyrolith();
  bool UnregisterWithPyrolith();

  // Destroyed in reverse order: the inspector (and its records) goes before
  // the registration releases the engine's objects.
  CPyrolithRegistration m_registration;
  CStreamInspector m_inspector;
  CNotificationHandler m_notificationHandler;
  std::atomic<bool> m_registered{false};
  platform::Event m_registerEvent;
  platform::Event m_unregisterEvent;
};

}  // namespace core::service
