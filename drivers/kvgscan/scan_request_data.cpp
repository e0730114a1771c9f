#include "drivers/kvgscan/scan_request_data.h"

#include <cstring>

#include "drivers/ksupport/format_wide.h"

namespace kvgscan {

bool ParseScanRequestData(const void* data, ULONG size, ScanRequestData& out) {
  if (data == nullptr || size < 8) return false;
  const auto* bytes = static_cast<const UCHAR*>(data);
  out.number = static_cast<ULONG>(bytes[0]) | (static_cast<ULONG>(bytes[1]) << 8) |
               (static_cast<ULONG>(bytes[2]) << 16) | (static_cast<ULONG>(bytes[3]) << 24);
  out.flagged = bytes[4] != 0;
  return true;
}

WCHAR* ScanEntryName(ULONG number) { return ksupport::FormatAllocated(u"APRS:%x", number); }

}  // namespace kvgscan
