// The data of an access request as the scan plug-in reads them: a request
// number and a flag byte. Everything beyond is the platform's.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace kvgscan {

struct ScanRequestData {
  ULONG number;
  bool flagged;  // the byte at offset 4 is not 0
};

// False for null data or fewer than 8 bytes.
bool ParseScanRequestData(const void* data, ULONG size, ScanRequestData& out);

// "APRS:" and the number in lowercase hexadecimal (tag "NRV0"; free with
// ksupport::WideFree); null on failure.
WCHAR* ScanEntryName(ULONG number);

}  // namespace kvgscan
