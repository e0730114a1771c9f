// The request senders of the parental-control object: the client's orders
// to the core as requests on the core's request pipe "BKWCore_Filter".
//
//   content filter      <content-filter command="<op>" usersid="<SID>" argument1="<arg>"/>
//   access protection   <ap command="StartAccessProtection"/>
//   registry            <registry><set-value base-key="hklm" path=".." .../></registry>
//
// Only the answer "OK" exactly is success; every failure (no core, a wait
// that ran out, any other answer) is kResultFail. Content-filter and
// access-protection requests that the core answered count as its sign of
// life for the service monitor; registry requests do not.
#pragma once

#include <cstdint>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "common/pipe/named_pipe_client.h"
#include "core/clientlib/nrvbkwcore.h"

namespace core::clientlib {

inline constexpr const wchar_t* kFilterPipeName = L"BKWCore_Filter";

// The client of the core's request pipe.
class CServiceComms final : public CNamedPipeClient {
 public:
  explicit CServiceComms(std::wstring_view pipeName = kFilterPipeName) : CNamedPipeClient(pipeName) {}
  ~CServiceComms() override { Stop(); }

  // Sends `request` and maps the answer: 0 for "OK", else kResultFail. A
  // request the core answered at all refreshes the monitor's mark.
  HRESULT SendRequest(std::wstring_view request);
};

// The request texts (empty when the XML cannot be built).
std::wstring ContentFilterRequest(std::wstring_view command, std::wstring_view userSid, std::wstring_view argument);
std::wstring AccessProtectionRequest(std::wstring_view command);
// `operation` is "create-key", "delete-key", "set-value" or "delete-value";
// the attributes after "base-key" go in the order given.
std::wstring RegistryRequest(std::wstring_view operation, HKEY baseKey,
                             std::initializer_list<std::pair<const wchar_t*, std::wstring_view>> attributes);
// The SID text of the calling process's user ("S-1-22-1-<uid>", root
// "S-1-5-18"); empty when it cannot be read.
std::wstring CurrentProcessUserSid();

class CContentFilter final : public NrvBKWCore::IContentFilter {
 public:
  explicit CContentFilter(CServiceComms* comms) : m_comms(comms) {}

  HRESULT RefreshUserData() override;
  HRESULT KillConnections() override;
  HRESULT Reserved2(void*) override;
  HRESULT Reserved3(void*, void*) override;
  HRESULT Reserved4(void*) override;
  HRESULT SetRedirectUrl(const wchar_t* url) override;
  HRESULT SetLocale(const wchar_t* locale) override;
  HRESULT SetAffID(const wchar_t* affiliateId) override;
  HRESULT DisableFeatures(std::uint64_t features) override;
  HRESULT IgnoreAppWithCertificateName(const wchar_t* certificateName) override;
  HRESULT UpdateClientState(std::uint64_t clientState) override;
  HRESULT BlockConnectionsByProcessId(std::int32_t processId) override;
  HRESULT WhitelistConnectionByConnectionId(std::uint64_t connectionId) override;
  HRESULT OpenInDesktop(const wchar_t* url) override;
  HRESULT StartPageView(const wchar_t* argument) override;

 private:
  HRESULT SendCommand(std::wstring_view command, std::wstring_view argument);
  CServiceComms* m_comms;
};

class CAccessProtection final : public NrvBKWCore::IAccessProtection {
 public:
  explicit CAccessProtection(CServiceComms* comms) : m_comms(comms) {}
  HRESULT StartAccessProtection() override;
  HRESULT StopAccessProtection() override;

 private:
  HRESULT SendCommand(std::wstring_view command);
  CServiceComms* m_comms;
};

class CRegistryHandler final : public NrvBKWCore::IRegistryHandler {
 public:
  explicit CRegistryHandler(CServiceComms* comms) : m_comms(comms) {}
  HRESULT CreateKey(HKEY baseKey, const wchar_t* path) override;
  HRESULT DeleteKey(HKEY baseKey, const wchar_t* path) override;
  HRESULT SetStringValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName, const wchar_t* value) override;
  HRESULT SetDwordValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName, DWORD value) override;
  HRESULT DeleteValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName) override;

 private:
  HRESULT Send(const std::wstring& request);
  CServiceComms* m_comms;
};

}  // namespace core::clientlib
