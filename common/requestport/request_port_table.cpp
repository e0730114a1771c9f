#include "common/requestport/request_port_table.h"

#include <charconv>
#include <optional>
#include <set>

#include "platform/filestore/owned_entries.h"
#include "platform/folders/known_folders.h"

namespace common::requestport {
namespace {

// Only the low 16 bits of a stored number name the port, as they always
// have; 0 names none.
std::optional<std::uint16_t> PortOf(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  while (end != text.data() && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ')) --end;
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || at == text.data()) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(value & 0xFFFFu);
  if (port == 0) return std::nullopt;
  return port;
}

bool Trusted(const platform::filestore::OwnedEntry& entry) {
  return platform::folders::UserName(entry.owner) == entry.name;
}

}  // namespace

std::filesystem::path RequestPortFolder() {
  return platform::folders::UnderRoot("/var/lib/kinshield/request-ports");
}

bool EnsureRequestPortFolder() { return platform::filestore::EnsureOwnedEntryFolder(RequestPortFolder()); }

std::uint16_t ReadRequestPort(const std::filesystem::path& folder, std::string_view userName) {
  if (!platform::filestore::IsOwnedEntryFolder(folder)) return kFallbackRequestPort;
  const auto entry = platform::filestore::ReadOwnedEntry(folder, userName);
  if (!entry || !Trusted(*entry)) return kFallbackRequestPort;
  return PortOf(entry->content).value_or(kFallbackRequestPort);
}

std::uint16_t RequestPortForUser(const std::filesystem::path& folder, std::string_view userName) {
  if (userName.empty() || !platform::filestore::EnsureOwnedEntryFolder(folder)) return kFallbackRequestPort;
  if (const auto own = platform::filestore::ReadOwnedEntry(folder, userName)) {
    if (!Trusted(*own)) return kFallbackRequestPort;
    return PortOf(own->content).value_or(kFallbackRequestPort);
  }

  std::set<std::uint16_t> taken;
  std::uint32_t next = kFirstRequestPort;
  for (const auto& entry : platform::filestore::ReadOwnedEntries(folder)) {
    if (!Trusted(entry)) continue;
    const auto port = PortOf(entry.content);
    if (!port) continue;
    taken.insert(*port);
    if (*port >= next) next = *port + 1u;
  }
  // Past the top the numbers would wrap to 0 and below; take the lowest
  // free port from the first instead.
  if (next > 0xFFFFu) {
    next = kFirstRequestPort;
    while (next <= 0xFFFFu && taken.count(static_cast<std::uint16_t>(next)) != 0) ++next;
    if (next > 0xFFFFu) return kFallbackRequestPort;
  }
  const auto port = static_cast<std::uint16_t>(next);
  if (!platform::filestore::CreateOwnedEntry(folder, userName, std::to_string(port))) {
    // Another client of the same user may have stored one just now.
    if (const auto raced = platform::filestore::ReadOwnedEntry(folder, userName); raced && Trusted(*raced)) {
      if (const auto stored = PortOf(raced->content)) return *stored;
    }
  }
  return port;
}

std::uint16_t RequestPortForUser() {
  const std::string user = platform::folders::UserName(platform::folders::CurrentUid());
  return RequestPortForUser(RequestPortFolder(), user);
}

}  // namespace common::requestport
