// The per-user request ports: the loopback port on which each user's client
// serves the request protocol, kept in a table that every user reads and in
// which each user writes only their own entry (platform/filestore's owned
// entries). A reader trusts an entry only when the user it names made it, so
// no user can point another user's filters at a server of their own.
//
// Ports are given out from 4101 upwards, one above the highest stored; 4100
// stands for "no table". A user keeps a port for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::requestport {

inline constexpr std::uint16_t kFallbackRequestPort = 4100;
inline constexpr std::uint16_t kFirstRequestPort = 4101;

// The table's folder under the suite's root.
std::filesystem::path RequestPortFolder();

// Root's part: makes the table's folder (root's, sticky, open to all) when it
// is missing, safely (platform/filestore/owned_entries.h), so that every
// member's client can store her entry; the core does it at its start. True
// when the folder is a table that can be trusted.
bool EnsureRequestPortFolder();

// The port stored for `userName` by that user; kFallbackRequestPort when
// there is no such entry, its maker is someone else, or it holds no port.
std::uint16_t ReadRequestPort(const std::filesystem::path& folder, std::string_view userName);

// The port of `userName` (the calling process's user), giving out and
// storing a new one when the user has none. kFallbackRequestPort when the
// table cannot be used; a port that cannot be stored is used for this run.
std::uint16_t RequestPortForUser(const std::filesystem::path& folder, std::string_view userName);

// The calling process's user in the suite's table.
std::uint16_t RequestPortForUser();

}  // namespace common::requestport
