// The client's binding to the filtering core: the core client interface
// library loaded by name (through the platform-library loader, signature
// checked), its parental-control object, and the client's registrations as
// content filter, access protection, content listener and service listener.
// Other parts send the core their orders through the thin operations here;
// each does nothing while the binding holds no such interface.
//
// One binding per process, made by the application object on first use.
// Start and Stop run on the thread that owns the application; the listeners
// are called on the library's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/requests/request_protocol.h"
#include "core/clientlib/nrvbkwcore.h"

namespace client::requests {

inline constexpr HRESULT kResultWrongService = static_cast<HRESULT>(0x80000004u);
// The core service's name as the library's monitor reports it.
inline constexpr const wchar_t* kCoreServiceName = L"nrvbkwcore";
// The monitor's period.
inline constexpr DWORD kServiceMonitorPeriodMs = 180000;

// Loads `libraryName` and asks its entry point for `interfaceName`;
// `*object` is null unless the library filled it. 0 or the loader's or
// entry point's result.
using CoreInterfaceLoader = std::function<HRESULT(const wchar_t* libraryName, const char* interfaceName, void** object)>;
// The platform-library loader (common/loader).
CoreInterfaceLoader PlatformCoreInterfaceLoader();

// Answers the core's questions on the library's listener thread with the
// client request protocol.
class CContentListener final : public NrvBKWCore::IContentListener {
 public:
  explicit CContentListener(RequestHandlers& handlers) : m_handlers(handlers) {}
  // The text before the first "~~!" is answered; without "~~!" the request
  // is refused (kResultFail). A reply that does not fit `answerSize` units
  // with its terminator is refused and the buffer left alone.
  HRESULT InspectInbound(const wchar_t* request, wchar_t* answer, DWORD answerSize) override;

 private:
  RequestHandlers& m_handlers;
};

// Told by the library's monitor that the core service is down.
class CServiceListener final : public NrvBKWCore::IServiceListener {
 public:
  // Asks the update service to start the core service ("SERVICE " on its
  // pipe). kResultWrongService for another service name.
  HRESULT ServiceNotRunning(const wchar_t* serviceName) override;
  // Starts the core service through the module service; false for any name
  // but exactly kCoreServiceName.
  BOOL QMXServiceNotRunning(const wchar_t* serviceName) override;
};

class ParentalCtrlClientBinding {
 public:
  // `handlers` answer the core's questions (the session's in the program).
  explicit ParentalCtrlClientBinding(RequestHandlers& handlers,
                                     CoreInterfaceLoader loader = PlatformCoreInterfaceLoader());
  ~ParentalCtrlClientBinding();
  ParentalCtrlClientBinding(const ParentalCtrlClientBinding&) = delete;
  ParentalCtrlClientBinding& operator=(const ParentalCtrlClientBinding&) = delete;

  // Loads the library and registers, in order: content filter, access
  // protection, content listener, service monitor. False at the first step
  // that fails, with its line in the main log ("Error from ... (%08x)").
  bool Start();
  // Removes the listener, unregisters as content filter and clears every
  // interface; nothing when not started. Harmless twice.
  void Stop();
  bool Started() const { return m_started; }

  void RefreshUserData();
  void KillConnections();
  void UpdateClientState(std::uint64_t state);
  void BlockConnectionsByProcessId(std::int32_t processId);
  // The member's browser for an http or https address, started by the
  // core; false when the core refused or could not be asked.
  bool OpenInDesktop(const std::wstring& url);
  // The client's HTML view program, started by the core for the member
  // (IContentFilter::StartPageView's argument); false when the core refused
  // or could not be asked.
  bool StartPageView(const std::wstring& argument);
  void StopAccessProtection();
  void StartAccessProtection();
  // The core's protected-registry writer, asked for once and kept; null
  // while not started.
  NrvBKWCore::IRegistryHandler* GetRegistryHandler();

  // The last error text a failed Start logged (for the program's exit line).
  const std::wstring& LastError() const { return m_lastError; }

 private:
  bool Fail(const wchar_t* format, HRESULT result);

  RequestHandlers& m_handlers;
  CoreInterfaceLoader m_loader;
  bool m_started = false;
  NrvBKWCore::IParentalCtrl* m_parentalCtrl = nullptr;
  NrvBKWCore::IContentFilter* m_contentFilter = nullptr;
  NrvBKWCore::IRegistryHandler* m_registryHandler = nullptr;
  NrvBKWCore::IAccessProtection* m_accessProtection = nullptr;
  CContentListener* m_contentListener = nullptr;
  CServiceListener m_serviceListener;
  std::wstring m_lastError;
};

}  // namespace client::requests
