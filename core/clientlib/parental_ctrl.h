// The parental-control client object that the library's entry point
// creates: the client's one handle on the core. It holds the request-pipe
// client, the three request senders and the listener pipe server by value,
// and hands out the senders' addresses, valid as long as the object.
//
// The library never destroys an object it created (the client never frees
// one either), so the request-pipe thread runs to the end of the process.
#pragma once

#include <string_view>

#include "core/clientlib/nrvbkwcore.h"
#include "core/clientlib/request_senders.h"
#include "core/clientlib/web_event_handler.h"

namespace core::clientlib {

inline constexpr const wchar_t* kNoThreadText = L"Failed to create CNamedPipeClient Thread";

class CParentalCtrl final : public NrvBKWCore::IParentalCtrl {
 public:
  // The request pipe `filterPipe`; no thread yet. The listener pipe is this
  // process's user's, unless `listenerPipe` names another (tests).
  explicit CParentalCtrl(std::wstring_view filterPipe = kFilterPipeName, std::wstring listenerPipe = {});
  // Stops the threads the object runs. Only tests destroy an object.
  ~CParentalCtrl();
  CParentalCtrl(const CParentalCtrl&) = delete;
  CParentalCtrl& operator=(const CParentalCtrl&) = delete;

  // Starts the request-pipe thread; false when it cannot be made.
  bool StartServiceComms();

  HRESULT RegisterAsContentFilter(NrvBKWCore::IContentFilter** filter) override;
  HRESULT UnregisterAsContentFilter(NrvBKWCore::IContentFilter** filter) override;
  HRESULT AddContentListener(NrvBKWCore::IContentListener* listener) override;
  HRESULT RemoveContentListener(NrvBKWCore::IContentListener* listener) override;
  HRESULT RegisterAsAccessProtection(NrvBKWCore::IAccessProtection** protection) override;
  HRESULT UnregisterAsAccessProtection(NrvBKWCore::IAccessProtection** protection) override;
  HRESULT RegisterServiceListener(DWORD periodMs, NrvBKWCore::IServiceListener* listener) override;
  HRESULT GetRegistryHandler(NrvBKWCore::IRegistryHandler** handler) override;

  CServiceComms& Comms() { return m_comms; }
  CWebEventHandler& WebEventHandler() { return m_webEventHandler; }

 private:
  CServiceComms m_comms;
  CContentFilter m_contentFilter;
  CAccessProtection m_accessProtection;
  CRegistryHandler m_registryHandler;
  CWebEventHandler m_webEventHandler;
  std::wstring m_listenerPipe;
};

// The create path of the entry point: builds an object (kept for the life
// of the process), starts its request-pipe thread and writes its interface
// into `*object`. 0, or kResultNoThread with `*object` untouched.
HRESULT CreateParentalCtrlClient(void** object);
// The object the create path built last; null before.
CParentalCtrl* LastParentalCtrl();

// The body of the library's entry point: the create name, compared in full
// and with case, runs the create path; any other name returns 0 and leaves
// `*object` as it was.
HRESULT GetLibraryInterface(const char* interfaceName, void** object);

}  // namespace core::clientlib
