// The temporary root folder that a test program runs under.
//
// Every path the suite uses (registry, data folder, sockets, temp) is derived
// from the root that KINSHIELD_ROOT names. The test main creates a fresh root
// before any test runs and removes it afterwards (kept when KS_KEEP_TEST_ROOT
// is set), so no test touches the real system's state.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// The root folder of this test program's run.
const std::filesystem::path& TestRoot();

// A fresh, empty folder under the test root, unique within the run.
std::filesystem::path MakeTempDir(const std::string& hint = "t");

}  // namespace testkit
