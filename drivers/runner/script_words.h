// What the runner's scripts are made of, both ways: numbers, hex bytes and
// names read from a script line; statuses and texts written to its output.
#pragma once

#include <string>
#include <vector>

#include "drivers/ntemu/nt_types.h"

namespace driverrunner {

// "0x0000ABCD".
std::string Hex(ULONG value);
// Hex, followed by the status's name in brackets when it has a known one.
std::string StatusText(NTSTATUS status);
std::u16string Widen(const std::string& text);
// Characters above ASCII become "?".
std::string Narrow(const std::u16string& text);
// Pairs of hex digits, or "-" for no bytes; false for anything else.
bool ParseHexBytes(const std::string& text, std::vector<UCHAR>& out);
// A decimal, hex ("0x") or octal number that is the whole text.
bool ParseNumber(const std::string& text, unsigned long long& out);
// The words joined by blanks, as the line read.
std::string Joined(const std::vector<std::string>& words);

}  // namespace driverrunner
