// Fresh identifiers for requests, files and installations.
#pragma once

#include <string>

namespace common::text {

// A new random (version 4) GUID as 36 characters: 32 lower-case hexadecimal
// digits in groups of 8, 4, 4, 4 and 12 joined by "-", without braces.
std::wstring NewGuidString();

}  // namespace common::text
