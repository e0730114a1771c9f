// The object that the library fixtures hand out for the interface "Fixture".
// It lives in the library: use it only while the library is loaded.
#pragma once

struct FixtureObject {
  const char* identity;  // the fixture's name, e.g. "ksfix_good"
  int (*answer)();       // returns 42
};

// The environment variable naming a folder where each fixture, when loaded,
// creates "<name>.ran" and, when unloaded, "<name>.unloaded".
inline constexpr const char* kFixtureMarkerVariable = "KS_FIXTURE_MARKER_DIR";
