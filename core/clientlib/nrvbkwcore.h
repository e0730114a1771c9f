// The boundary between the client program and the core client interface
// library (libnrvbkwcore.so): the library's entry point, the names it
// answers, and the interfaces of namespace NrvBKWCore as the client is built
// against them.
//
// The interfaces are abstract classes whose virtual operations sit in the
// table in exactly the order written here; the object is the first argument
// of each, as with COM. There is no reference counting, no query operation
// and no destructor slot: the library never destroys what it hands out, and
// the client never destroys an interface (the destructors are protected).
// The client's own listeners are never freed by the library either.
//
// Results are 32-bit: 0 success, kResultFail for any failure (or a slot that
// is not implemented), kResultNoThread when the request-pipe thread could
// not be made.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/registry/winreg.h"

namespace NrvBKWCore {

inline constexpr HRESULT kResultOk = 0;
inline constexpr HRESULT kResultFail = static_cast<HRESULT>(0x80000001u);
inline constexpr HRESULT kResultNoThread = static_cast<HRESULT>(0x80000005u);

// The names the entry point is asked for. Only the create name builds
// anything; the destroy name is accepted and does nothing.
inline constexpr const char* kCreateName = "BKWCoreRegisterParentalCtrlClientCreate";
inline constexpr const char* kDestroyName = "BKWCoreUnregisterParentalCtrlClientDestroy";
// The library as the client loads it by name through the platform-library
// loader, and its entry point.
inline constexpr const wchar_t* kLibraryName = L"nrvbkwcore.dll";
inline constexpr const char* kEntryPointName = "NotComDllGetInterface";

// Orders to the core's content filter, each one request on the core's
// request pipe. Slots 2 to 4 are kept free and always fail.
class IContentFilter {
 public:
  virtual HRESULT RefreshUserData() = 0;
  virtual HRESULT KillConnections() = 0;
  virtual HRESULT Reserved2(void* unused) = 0;
  virtual HRESULT Reserved3(void* unused1, void* unused2) = 0;
  virtual HRESULT Reserved4(void* unused) = 0;
  virtual HRESULT SetRedirectUrl(const wchar_t* url) = 0;
  virtual HRESULT SetLocale(const wchar_t* locale) = 0;
  virtual HRESULT SetAffID(const wchar_t* affiliateId) = 0;
  virtual HRESULT DisableFeatures(std::uint64_t features) = 0;
  virtual HRESULT IgnoreAppWithCertificateName(const wchar_t* certificateName) = 0;
  virtual HRESULT UpdateClientState(std::uint64_t clientState) = 0;
  virtual HRESULT BlockConnectionsByProcessId(std::int32_t processId) = 0;
  virtual HRESULT WhitelistConnectionByConnectionId(std::uint64_t connectionId) = 0;
  // Opens an http or https address with the sender's desktop browser,
  // started by the core as the sender without the suite's group (what the
  // client starts itself would inherit it).
  virtual HRESULT OpenInDesktop(const wchar_t* url) = 0;
  // Starts the client's HTML view program for the sender with the view's
  // end of its channel, which the core copies from the sender:
  // "<descriptor> page" (a view of the client's pages, out of the member's
  // reach) or "<descriptor> member" (an outside page or a file writer, as
  // the member).
  virtual HRESULT StartPageView(const wchar_t* argument) = 0;

 protected:
  ~IContentFilter() = default;
};

class IAccessProtection {
 public:
  virtual HRESULT StartAccessProtection() = 0;
  virtual HRESULT StopAccessProtection() = 0;

 protected:
  ~IAccessProtection() = default;
};

// Protected registry writes, carried out by the core. `baseKey`
// HKEY_LOCAL_MACHINE means the machine's keys; any other root the user's.
class IRegistryHandler {
 public:
  virtual HRESULT CreateKey(HKEY baseKey, const wchar_t* path) = 0;
  virtual HRESULT DeleteKey(HKEY baseKey, const wchar_t* path) = 0;
  virtual HRESULT SetStringValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName,
                                 const wchar_t* value) = 0;
  virtual HRESULT SetDwordValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName, DWORD value) = 0;
  virtual HRESULT DeleteValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName) = 0;

 protected:
  ~IRegistryHandler() = default;
};

// Implemented by the client: answers the core's questions. Called on the
// library's listener thread. 0 means an answer (zero-terminated, at most
// `answerSize` units with the terminator) was written into `answer`.
class IContentListener {
 public:
  virtual HRESULT InspectInbound(const wchar_t* request, wchar_t* answer, DWORD answerSize) = 0;

 protected:
  ~IContentListener() = default;
};

// Implemented by the client: told when the core service is down while the
// firewall service runs. Called on the library's monitor thread.
class IServiceListener {
 public:
  virtual HRESULT ServiceNotRunning(const wchar_t* serviceName) = 0;
  virtual BOOL QMXServiceNotRunning(const wchar_t* serviceName) = 0;

 protected:
  ~IServiceListener() = default;
};

// The parental-control client object the entry point creates.
class IParentalCtrl {
 public:
  virtual HRESULT RegisterAsContentFilter(IContentFilter** filter) = 0;
  virtual HRESULT UnregisterAsContentFilter(IContentFilter** filter) = 0;
  virtual HRESULT AddContentListener(IContentListener* listener) = 0;
  virtual HRESULT RemoveContentListener(IContentListener* listener) = 0;
  virtual HRESULT RegisterAsAccessProtection(IAccessProtection** protection) = 0;
  virtual HRESULT UnregisterAsAccessProtection(IAccessProtection** protection) = 0;
  virtual HRESULT RegisterServiceListener(DWORD periodMs, IServiceListener* listener) = 0;
  virtual HRESULT GetRegistryHandler(IRegistryHandler** handler) = 0;

 protected:
  ~IParentalCtrl() = default;
};

// The entry point's form: fills `*object` on success for the create name.
using EntryPoint = HRESULT (*)(const char* interfaceName, void** object);

}  // namespace NrvBKWCore
