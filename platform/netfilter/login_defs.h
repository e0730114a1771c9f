// The uids of ordinary (human) accounts, as /etc/login.defs bounds them with
// UID_MIN and UID_MAX. Everything below UID_MIN is root or a system account,
// whose traffic the filter never touches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::netfilter {

struct UidRange {
  // Debian's defaults, used when login.defs does not say.
  static constexpr std::uint32_t kDefaultMin = 1000;
  static constexpr std::uint32_t kDefaultMax = 60000;

  std::uint32_t min = kDefaultMin;
  std::uint32_t max = kDefaultMax;

  bool Contains(std::uint32_t uid) const { return uid >= min && uid <= max; }
  friend bool operator==(const UidRange&, const UidRange&) = default;
};

// UID_MIN and UID_MAX of login.defs text. A value that is missing, not a
// number (decimal, 0x hex or 0 octal, as the shadow tools read it), out of
// range or 0 leaves the default; so does a pair whose maximum lies below its
// minimum. The lower bound is never below 1: root is never an ordinary user.
UidRange ParseLoginDefsUidRange(std::string_view text);

// The same of a file; the defaults when it cannot be read.
UidRange ReadLoginDefsUidRange(const std::filesystem::path& path = "/etc/login.defs");

}  // namespace platform::netfilter
