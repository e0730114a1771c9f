#include "drivers/ksupport/os_version.h"

#include <cstring>

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/routine_table.h"

namespace ksupport {
namespace {

constexpr ULONG kServicePackBytes = 256;

// "CSDVersion" of the system's version key, when the version call gave no text.
void ReadServicePackValue(WCHAR* out, ULONG outBytes) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"CSDVersion");
  alignas(8) UCHAR buffer[kKeyValuePartialHeader + kServicePackBytes + 4];
  ULONG needed = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &needed);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (info->Type != REG_SZ || info->DataLength < 13 || info->DataLength > kServicePackBytes) return;
  ULONG bytes = info->DataLength < outBytes - sizeof(WCHAR) ? info->DataLength : outBytes - sizeof(WCHAR);
  std::memcpy(out, info->Data, bytes & ~ULONG{1});
  out[bytes / sizeof(WCHAR)] = 0;
}

}  // namespace

ULONG ServicePackFromText(const WCHAR* text, SIZE_T chars) {
  if (text == nullptr) return 0;
  SIZE_T i = 0;
  while (i < chars && text[i] != 0 && !(text[i] >= u'0' && text[i] <= u'9')) ++i;
  ULONG pack = 0;
  while (i < chars && text[i] >= u'0' && text[i] <= u'9') {
    if (pack < 100000) pack = pack * 10 + (text[i] - u'0');
    ++i;
  }
  return pack;
}

LONG OsVersionNumber() {
  LibraryGlobals& g = Globals();
  if (g.osVersion != 0) return g.osVersion;
  ULONG major = 0, minor = 0, build = 0;
  WCHAR pack[kServicePackBytes / sizeof(WCHAR) + 1] = {};
  // The version call is found by name: the table that would hold it is
  // built against this very number.
  auto* getVersion = reinterpret_cast<decltype(&RtlGetVersion)>(SystemRoutine(u"RtlGetVersion"));
  if (getVersion != nullptr) {
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (NT_SUCCESS(getVersion(&info))) {
      major = info.dwMajorVersion;
      minor = info.dwMinorVersion;
      build = info.dwBuildNumber;
      std::memcpy(pack, info.szCSDVersion, sizeof info.szCSDVersion);
      pack[127] = 0;
    }
  } else {
    UNICODE_STRING text{0, kServicePackBytes, pack};
    PsGetVersion(&major, &minor, &build, &text);
    pack[text.Length / sizeof(WCHAR)] = 0;
  }
  if (pack[0] == 0) ReadServicePackValue(pack, sizeof pack);
  g.buildNumber = build;
  g.osVersion = static_cast<LONG>(major * 1000 + minor * 10 + ServicePackFromText(pack, sizeof pack / sizeof(WCHAR)));
  return g.osVersion;
}

ULONG OsBuildNumber() {
  OsVersionNumber();
  return Globals().buildNumber;
}

}  // namespace ksupport
