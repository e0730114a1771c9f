#include "common/log/logger_settings.h"

namespace common::log {
namespace {

LSTATUS ReadFourBytes(HKEY key, const std::wstring& valueName, DWORD& value) {
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD bytes = sizeof data;
  LSTATUS st = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes);
  if (st != ERROR_SUCCESS) return st;
  if ((type != REG_DWORD && type != REG_BINARY) || bytes != sizeof data) return ERROR_DATATYPE_MISMATCH;
  value = data;
  return ERROR_SUCCESS;
}

}  // namespace

std::wstring LoggingKeyPath(std::wstring_view name) {
  std::wstring path = L"Software\\Brackwater\\Logging\\";
  path.append(name);
  return path;
}

LoggerSettings ReadLoggerSettings(std::wstring_view name) {
  LoggerSettings settings;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LoggingKeyPath(name).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return settings;
  }
  DWORD value = 0;
  if (ReadFourBytes(key, L"LogLevel", value) == ERROR_SUCCESS && value != 0) settings.levelMask = value;
  if (ReadFourBytes(key, L"Console", value) == ERROR_SUCCESS) settings.console = value != 0;
  RegCloseKey(key);
  return settings;
}

}  // namespace common::log
