#include "drivers/ksupport/system_process_record.h"

#include <cstring>
#include <string_view>

#include "drivers/ksupport/os_version.h"
#include "platform/text/ascii_case.h"

namespace ksupport {
namespace {

constexpr char kSystem[] = "System";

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
    std::string_view here(reinterpret_cast<const char*>(bytes + offset), sizeof kSystem - 1);
    if (platform::text::StartsWithNoCase(here, std::string_view(kSystem))) {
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
