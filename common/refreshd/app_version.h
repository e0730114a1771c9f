// Version texts of the suite ("2.7.0.800"): the major.minor number and the
// build, the two parts by which the client compares an offered build with
// the running one and the update service a package with the installed one.
#pragma once

#include <cstdint>
#include <string_view>

namespace common::refreshd {

struct AppVersion {
  float number = 0;         // major.minor, as one decimal number
  std::int32_t build = 0;   // the third part
};

// Splits at "." into the non-empty parts: the first two make the number
// ("2" "." "7" read as 2.7), the third is the build; further parts are
// ignored and missing ones are 0 ("2.6.0.754" gives 2.6 and 0, "3" gives 3.0
// and 0).
AppVersion ParseAppVersion(std::wstring_view text);

// True when `offered` is a later build than `running`: a greater number, or
// the same number and a greater build.
bool IsNewerVersion(const AppVersion& offered, const AppVersion& running);

}  // namespace common::refreshd
