#include "drivers/ksupport/system_process_record.h"

#include <cstring>

#include "drivers/ksupport/os_version.h"

namespace ksupport {
namespace {

constexpr char kSystem[] = "System";

bool MatchesNoCase(const UCHAR* at, const char* word) {
  for (std::size_t i = 0; word[i] != 0; ++i) {
    char c = static_cast<char>(at[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    char w = word[i];
    if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 32);
    if (c != w) return false;
  }
  return true;
}

void FindStartAddressSlot(PVOID) {
  const auto* object = reinterpret_cast<const UCHAR*>(PsGetCurrentThread());
  PVOID self = reinterpret_cast<PVOID>(&FindStartAddressSlot);
  for (std::size_t offset = 8; offset + sizeof(PVOID) <= 0x420; offset += 8) {
    PVOID value = nullptr;
    std::memcpy(&value, object + offset, sizeof value);
    if (value == self) {
      Globals().systemProcess.startAddressSlot = static_cast<LONG>(offset / sizeof(PVOID));
      return;
    }
  }
}

}  // namespace

void FillSystemProcessRecord() {
  SystemProcessRecord& record = Globals().systemProcess;
  record.process = PsGetCurrentProcess();
  record.processId = PsGetCurrentProcessId();
  std::size_t limit = OsVersionNumber() >= 6020 ? 1600 : 988;
  const auto* bytes = reinterpret_cast<const UCHAR*>(record.process);
  for (std::size_t offset = 1; offset + sizeof kSystem - 1 <= limit; ++offset) {
    if (MatchesNoCase(bytes + offset, kSystem)) {
      record.imageNameOffset = static_cast<LONG>(offset);
      break;
    }
  }
  HANDLE thread = nullptr;
  if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FindStartAddressSlot,
                                      nullptr))) {
    ZwWaitForSingleObject(thread, kFalse, nullptr);
    ZwClose(thread);
  }
}

const SystemProcessRecord& SystemProcess() { return Globals().systemProcess; }

}  // namespace ksupport
