#include "resettool/config_access.h"

#include <cstdlib>
#include <string>

#include "platform/process/process_credentials.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"
#include "platform/thread/current_thread.h"
#include "resettool/module_trust.h"
#include "resettool/nv_util.h"

namespace resettool {
namespace {

HRESULT CreateConfig(CNvLog* log, IUnknown** object) {
  HRESULT hr = CreateVerifiedInstance(CLSID_ConfigServer, nullptr, kClassContextAll, IID_IConfigServer,
                                      reinterpret_cast<void**>(object), true);
  if (hr < 0) ZRK_LOG(log, Error, "GetConfig", "Failed to create ZRK Config instance [0x%08X]\r\n", hr);
  if (hr == E_FAIL) {
    hr = CreateVerifiedInstance(CLSID_ConfigServer, nullptr, kClassContextAll, IID_IConfigServer,
                                reinterpret_cast<void**>(object), true);
    if (hr < 0) {
      ZRK_LOG(log, Error, "GetConfig", "Failed to create ZRK Config object after restarting the service [0x%08X]\r\n",
              hr);
    }
  }
  return hr;
}

}  // namespace

bool IsRpcErrorResult(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  return code >= static_cast<std::uint32_t>(kRpcErrorFirst) && code <= static_cast<std::uint32_t>(kRpcErrorLast);
}

HRESULT GetConfig(CNvLog* log, IConfigServer** config) {
  if (config == nullptr) return E_POINTER;
  *config = nullptr;
  ComPtr<IUnknown> object;
  HRESULT hr = CreateConfig(log, object.Out());
  if (hr < 0) {
    ZRK_LOG(log, Error, "GetConfig", "Failed to create ZRK Config object [0x%08X]\r\n", hr);
    return hr;
  }
  if (!object) return E_FAIL;
  hr = object->QueryInterface(IID_IConfigServer, reinterpret_cast<void**>(config));
  if (IsRpcErrorResult(hr)) {
    ZRK_LOG(log, Warning, "GetConfig", "ZRK gave RPC error 0x%08X\r\n", hr);
    object.Reset();
    hr = CreateConfig(log, object.Out());
    if (hr == E_FAIL) {
      ZRK_LOG(log, Error, "GetConfig", "Failed to reacquire ZRK [0x%08X]\r\n", hr);
      return hr;
    }
    if (hr < 0) return hr;
    if (!object) return E_FAIL;
    *config = nullptr;
    hr = object->QueryInterface(IID_IConfigServer, reinterpret_cast<void**>(config));
  }
  return hr;
}

LONG GetZrkMajorVersion(CNvLog* log) {
  platform::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZrkKey, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    const std::string path = platform::text::WideToCp1252(kZrkKey);
    ZRK_LOG(log, Error, "GetZrkMajorVersion", "Failed to open %s key \r\n", path.c_str());
    return 0;
  }
  std::wstring build;
  // 261 characters with the terminator at most.
  if (key.QueryString(kZrkBuildValue, build) != ERROR_SUCCESS || build.size() > 260 ||
      build.find(L'\0') != std::wstring::npos) {
    const std::string path = platform::text::WideToCp1252(kZrkKey);
    ZRK_LOG(log, Error, "GetZrkMajorVersion", "Failed to read the value Build of the key %s \r\n", path.c_str());
    return 0;
  }
  const std::size_t dot = build.find(L'.');
  if (dot == std::wstring::npos) return 0;
  const std::string major = platform::text::WideToCp1252(build.substr(0, dot));
  return static_cast<LONG>(std::strtol(major.c_str(), nullptr, 10));
}

bool IsNtAdminThroughUtility() {
  CNvUtil utility;
  utility.LoadUtilityLibrary();
  DWORD flag = 0;
  const DWORD result = utility.NvIsNTAdmin(&flag);
  // An unbound library answers 120, which is no administrator's answer.
  if (result == ERROR_CALL_NOT_IMPLEMENTED && flag == 0) return false;
  return result != 0 || flag != 0;
}

LONG GetSessionId(CNvLog* log) {
  const auto session = platform::process::ReadProcessSession(platform::GetCurrentProcessId());
  if (!session) {
    ZRK_LOG(log, Error, "GetSessionId", "Failed to get token information (err %d)\r\n", static_cast<int>(ERROR_ACCESS_DENIED));
    return -1;
  }
  return static_cast<LONG>(session->number);
}

int IsUserObjectAdmin(IUserAccount* user) {
  if (user == nullptr) return -1;
  LONG flag = 0;
  LONG type = 0;
  LONG result = 0;
  user->GetUserType(&type, &result);
  if (type == 1) {
    user->GetAdminFlag(&flag, &result);
  } else {
    LONG role = 0;
    user->GetUserRole(&role, &result);
    if (role == 1) flag = 1;
  }
  return flag != 0 ? 1 : 2;
}

bool IsCurrentUserAdmin(CNvLog* log) {
  ComPtr<IUserManager> manager;
  const HRESULT hr = CreateVerifiedInstance(CLSID_UserManager, nullptr, kClassContextAll, IID_IUserManager,
                                            manager.OutVoid(), false);
  if (hr < 0 || !manager) {
    ZRK_LOG(log, Error, "IsCurrentUserAdmin", "Failed to create User Manager [0x%08X]\r\n", hr);
    return false;
  }
  ComPtr<IUserAccount> user;
  LONG result = 0;
  const HRESULT found = manager->GetUserBySession(GetSessionId(log), user.Out(), &result);
  if (found < 0 || !user) return false;
  return IsUserObjectAdmin(user.get()) == 1;
}

}  // namespace resettool
