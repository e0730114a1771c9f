// The OS version number that every version test of the drivers uses:
// major * 1000 + minor * 10 + service pack (Windows 7 SP1 is 6011).
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

// Computed once.
LONG OsVersionNumber();
ULONG OsBuildNumber();
// The first run of decimal digits in a service-pack text (0 when none);
// at most `chars` characters are read.
ULONG ServicePackFromText(const WCHAR* text, SIZE_T chars);

}  // namespace ksupport
