#include "core/service/requests/registry_request.h"

#include "common/text/compare.h"
#include "core/service/requests/client_registry_values.h"
#include "core/service/requests/request_numbers.h"
#include "platform/registry/key_handle.h"
#include "platform/registry/winreg.h"

namespace core::service {
namespace {

enum class Operation { None, CreateKey, DeleteKey, SetValue, DeleteValue };

Operation OperationOf(std::wstring_view name) {
  if (name == L"create-key") return Operation::CreateKey;
  if (name == L"delete-key") return Operation::DeleteKey;
  if (name == L"set-value") return Operation::SetValue;
  if (name == L"delete-value") return Operation::DeleteValue;
  return Operation::None;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) { return common::text::EqualsNoCase(a, b); }

bool IsBelowProductKey(const std::vector<std::wstring>& parts) {
  return parts.size() >= 2 && EqualNoCase(parts[0], L"Software") && EqualNoCase(parts[1], L"Brackwater");
}

std::wstring Join(const std::vector<std::wstring>& parts) {
  std::wstring out;
  for (const std::wstring& part : parts) {
    if (!out.empty()) out += L'\\';
    out += part;
  }
  return out;
}

// The open base key and the sub-key path below it.
struct Target {
  HKEY base = nullptr;
  std::wstring path;
};

std::optional<Target> TargetOf(const CoreRequest& request, const RegistryCaller& caller) {
  auto parts = SplitKeyPath(request.path);
  if (!parts) return std::nullopt;
  if (request.baseKey == L"hklm") return Target{HKEY_LOCAL_MACHINE, Join(*parts)};
  // The caller's own hive, reached through the users' hives as the service
  // runs as root.
  if (request.baseKey == L"hkcu") {
    return Target{HKEY_USERS, platform::registry::SidOfUid(caller.uid) + L"\\" + Join(*parts)};
  }
  return std::nullopt;
}

bool Succeeded(LSTATUS status) { return status == ERROR_SUCCESS; }

}  // namespace

std::optional<std::vector<std::wstring>> SplitKeyPath(std::wstring_view path) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(L'\\', start);
    const std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? end : end - start);
    if (part.empty() || part == L"." || part == L"..") return std::nullopt;
    parts.emplace_back(part);
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool MayCarryOutRegistryRequest(const CoreRequest& request, const RegistryCaller& caller) {
  const Operation operation = OperationOf(request.operation);
  if (operation == Operation::None) return false;
  const auto parts = SplitKeyPath(request.path);
  if (!parts) return false;
  if (request.baseKey == L"hkcu") return caller.uid != 0xFFFFFFFFu;
  if (request.baseKey != L"hklm") return false;
  if (!IsBelowProductKey(*parts)) return false;
  // The product's key itself holds every other key of the product.
  if (operation == Operation::DeleteKey && parts->size() < 3) return false;
  if (caller.IsRoot()) return true;
  // What a user writes under the machine key steers every member's client
  // or the parent's settings: only her genuine client writes it.
  if (!caller.genuineClient) return false;
  const std::vector<std::wstring> below(parts->begin() + 2, parts->end());
  // The time members used and their clients have not reported yet (a value
  // per member's name): only the genuine client keeps it, so a member cannot
  // take back time by removing it.
  if (!below.empty() && EqualNoCase(below[0], L"TimeUsage")) {
    if (below.size() != 1) return false;
    return operation == Operation::CreateKey || operation == Operation::DeleteValue ||
           (operation == Operation::SetValue && request.type == L"dword");
  }
  switch (operation) {
    case Operation::CreateKey:
      return IsClientRegistryWrite(ClientRegistryOperation::CreateKey, below, L"", caller.userName, caller.sid);
    case Operation::DeleteKey:
      return IsClientRegistryWrite(ClientRegistryOperation::DeleteKey, below, L"", caller.userName, caller.sid);
    case Operation::SetValue:
      if (request.type == L"string") {
        return IsClientRegistryWrite(ClientRegistryOperation::SetString, below, request.valueName, caller.userName, caller.sid);
      }
      if (request.type == L"dword") {
        return IsClientRegistryWrite(ClientRegistryOperation::SetDword, below, request.valueName, caller.userName, caller.sid);
      }
      return false;
    case Operation::DeleteValue:
      return IsClientRegistryWrite(ClientRegistryOperation::DeleteValue, below, request.valueName, caller.userName, caller.sid);
    case Operation::None: break;
  }
  return false;
}

std::wstring CarryOutRegistryRequest(const CoreRequest& request, const RegistryCaller& caller) {
  const std::optional<Target> target = TargetOf(request, caller);
  if (!target) return L"FAIL";
  bool ok = false;
  switch (OperationOf(request.operation)) {
    case Operation::CreateKey: {
      HKEY key = nullptr;
      ok = Succeeded(RegCreateKeyExW(target->base, target->path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr));
      if (key != nullptr) RegCloseKey(key);
      break;
    }
    case Operation::DeleteKey:
      ok = Succeeded(RegDeleteKeyExW(target->base, target->path.c_str(), KEY_WOW64_32KEY, 0));
      break;
    case Operation::SetValue: {
      HKEY key = nullptr;
      if (request.type != L"string" && request.type != L"dword") break;
      if (!Succeeded(RegCreateKeyExW(target->base, target->path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr))) {
        break;
      }
      if (request.type == L"string") {
        ok = Succeeded(RegSetValueExW(key, request.valueName.c_str(), 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(request.value.c_str()),
                                      static_cast<DWORD>((request.value.size() + 1) * sizeof(wchar_t))));
      } else {
        const DWORD value = ReadDword(request.value);
        ok = Succeeded(RegSetValueExW(key, request.valueName.c_str(), 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&value), sizeof value));
      }
      RegCloseKey(key);
      break;
    }
    case Operation::DeleteValue: {
      HKEY key = nullptr;
      if (!Succeeded(RegOpenKeyExW(target->base, target->path.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key))) {
        break;
      }
      ok = Succeeded(RegDeleteValueW(key, request.valueName.c_str()));
      RegCloseKey(key);
      break;
    }
    case Operation::None: break;
  }
  return ok ? L"OK" : L"FAIL";
}

}  // namespace core::service
