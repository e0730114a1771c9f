// UtcTimeZone: for as long as it lives, this process reads local times as
// UTC (TZ=UTC), so that a test's days and hours fall where it wrote them
// whatever zone the machine is in; the zone the process had comes back when
// it goes. A fixture holds one as a member.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testkit {

class UtcTimeZone {
 public:
  UtcTimeZone() {
    if (const char* zone = std::getenv("TZ")) m_before = zone;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcTimeZone() {
    if (m_before) {
      setenv("TZ", m_before->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  UtcTimeZone(const UtcTimeZone&) = delete;
  UtcTimeZone& operator=(const UtcTimeZone&) = delete;

 private:
  std::optional<std::string> m_before;
};

}  // namespace testkit
