#include "core/clientlib/request_senders.h"

#include <string>

#include "common/system/process_helper.h"
#include "common/xml/xml.h"
#include "common/xml/xml_node.h"
#include "core/clientlib/service_monitor.h"
#include "platform/thread/current_thread.h"

namespace core::clientlib {
namespace {

std::wstring Text(const wchar_t* text) { return text == nullptr ? std::wstring() : std::wstring(text); }

// The element's text, or empty when any step of building it failed (the
// wrapper raises on a broken document).
template <typename Build>
std::wstring BuildXml(Build build) {
  try {
    CXML xml;
    CXMLNode* root = build(xml);
    return root == nullptr ? std::wstring() : root->GetXml();
  } catch (...) {
    return {};
  }
}

}  // namespace

HRESULT CServiceComms::SendRequest(std::wstring_view request) {
  std::wstring answer;
  if (Query(request, answer) != PipeClientStatus_Success) return NrvBKWCore::kResultFail;
  RefreshCoreActivity();
  return answer == L"OK" ? NrvBKWCore::kResultOk : NrvBKWCore::kResultFail;
}

std::wstring ContentFilterRequest(std::wstring_view command, std::wstring_view userSid, std::wstring_view argument) {
  return BuildXml([&](CXML& xml) -> CXMLNode* {
    CXMLNode* root = xml.AddElement(nullptr, L"content-filter", nullptr);
    if (root == nullptr) return nullptr;
    if (!xml.SetNodeAttribute(root, L"command", std::wstring(command).c_str()) ||
        !xml.SetNodeAttribute(root, L"usersid", std::wstring(userSid).c_str()) ||
        !xml.SetNodeAttribute(root, L"argument1", std::wstring(argument).c_str())) {
      return nullptr;
    }
    return root;
  });
}

std::wstring AccessProtectionRequest(std::wstring_view command) {
  return BuildXml([&](CXML& xml) -> CXMLNode* {
    CXMLNode* root = xml.AddElement(nullptr, L"ap", nullptr);
    if (root == nullptr || !xml.SetNodeAttribute(root, L"command", std::wstring(command).c_str())) return nullptr;
    return root;
  });
}

std::wstring RegistryRequest(std::wstring_view operation, HKEY baseKey,
                             std::initializer_list<std::pair<const wchar_t*, std::wstring_view>> attributes) {
  return BuildXml([&](CXML& xml) -> CXMLNode* {
    CXMLNode* root = xml.AddElement(nullptr, L"registry", nullptr);
    if (root == nullptr) return nullptr;
    CXMLNode* child = xml.AddElement(root, std::wstring(operation).c_str(), nullptr);
    if (child == nullptr) return nullptr;
    if (!xml.SetNodeAttribute(child, L"base-key", baseKey == HKEY_LOCAL_MACHINE ? L"hklm" : L"hkcu")) return nullptr;
    for (const auto& [name, value] : attributes) {
      if (!xml.SetNodeAttribute(child, name, std::wstring(value).c_str())) return nullptr;
    }
    return root;
  });
}

std::wstring CurrentProcessUserSid() { return common::system::CProcessHelper::GetProcessUserSidString(platform::GetCurrentProcessId()); }

// --- content filter ---

HRESULT CContentFilter::SendCommand(std::wstring_view command, std::wstring_view argument) {
  const std::wstring request = ContentFilterRequest(command, CurrentProcessUserSid(), argument);
  if (request.empty()) return NrvBKWCore::kResultFail;
  return m_comms->SendRequest(request);
}

HRESULT CContentFilter::RefreshUserData() { return SendCommand(L"RefreshUserData", L""); }
HRESULT CContentFilter::KillConnections() { return SendCommand(L"KillConnections", L""); }
HRESULT CContentFilter::Reserved2(void*) { return NrvBKWCore::kResultFail; }
HRESULT CContentFilter::Reserved3(void*, void*) { return NrvBKWCore::kResultFail; }
HRESULT CContentFilter::Reserved4(void*) { return NrvBKWCore::kResultFail; }
HRESULT CContentFilter::SetRedirectUrl(const wchar_t* url) { return SendCommand(L"SetRedirectUrl", Text(url)); }
HRESULT CContentFilter::SetLocale(const wchar_t* locale) { return SendCommand(L"SetLocale", Text(locale)); }
HRESULT CContentFilter::SetAffID(const wchar_t* affiliateId) { return SendCommand(L"SetAffID", Text(affiliateId)); }
HRESULT CContentFilter::DisableFeatures(std::uint64_t features) {
  return SendCommand(L"DisableFeatures", std::to_wstring(features));
}
HRESULT CContentFilter::IgnoreAppWithCertificateName(const wchar_t* certificateName) {
  return SendCommand(L"IgnoreAppWithCertificateName", Text(certificateName));
}
HRESULT CContentFilter::UpdateClientState(std::uint64_t clientState) {
  return SendCommand(L"UpdateClientState", std::to_wstring(clientState));
}
HRESULT CContentFilter::BlockConnectionsByProcessId(std::int32_t processId) {
  return SendCommand(L"BlockConnectionsByProcessId", std::to_wstring(processId));
}
HRESULT CContentFilter::OpenInDesktop(const wchar_t* url) { return SendCommand(L"OpenInDesktop", Text(url)); }
HRESULT CContentFilter::StartPageView(const wchar_t* argument) {
  return SendCommand(L"StartPageView", Text(argument));
}

HRESULT CContentFilter::WhitelistConnectionByConnectionId(std::uint64_t connectionId) {
  return SendCommand(L"WhitelistConnectionByConnectionId", std::to_wstring(connectionId));
}

// --- access protection ---

HRESULT CAccessProtection::SendCommand(std::wstring_view command) {
  const std::wstring request = AccessProtectionRequest(command);
  if (request.empty()) return NrvBKWCore::kResultFail;
  return m_comms->SendRequest(request);
}
HRESULT CAccessProtection::StartAccessProtection() { return SendCommand(L"StartAccessProtection"); }
HRESULT CAccessProtection::StopAccessProtection() { return SendCommand(L"StopAccessProtection"); }

// --- registry ---

HRESULT CRegistryHandler::Send(const std::wstring& request) {
  // Straight to the pipe: a registry answer is no sign of the core's life
  // for the monitor. An empty request fails in the pipe client.
  std::wstring answer;
  const PipeClientStatus status = m_comms->Query(request, answer);
  return status == PipeClientStatus_Success && answer == L"OK" ? NrvBKWCore::kResultOk : NrvBKWCore::kResultFail;
}

HRESULT CRegistryHandler::CreateKey(HKEY baseKey, const wchar_t* path) {
  return Send(RegistryRequest(L"create-key", baseKey, {{L"path", Text(path)}}));
}
HRESULT CRegistryHandler::DeleteKey(HKEY baseKey, const wchar_t* path) {
  return Send(RegistryRequest(L"delete-key", baseKey, {{L"path", Text(path)}}));
}
HRESULT CRegistryHandler::SetStringValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName,
                                         const wchar_t* value) {
  return Send(RegistryRequest(L"set-value", baseKey,
                              {{L"path", Text(path)}, {L"value-name", Text(valueName)}, {L"value", Text(value)},
                               {L"type", L"string"}}));
}
HRESULT CRegistryHandler::SetDwordValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName, DWORD value) {
  const std::wstring number = std::to_wstring(static_cast<std::int32_t>(value));
  return Send(RegistryRequest(L"set-value", baseKey,
                              {{L"path", Text(path)}, {L"value-name", Text(valueName)}, {L"value", number},
                               {L"type", L"dword"}}));
}
HRESULT CRegistryHandler::DeleteValue(HKEY baseKey, const wchar_t* path, const wchar_t* valueName) {
  return Send(RegistryRequest(L"delete-value", baseKey, {{L"path", Text(path)}, {L"value-name", Text(valueName)}}));
}

}  // namespace core::clientlib
