#include "platform/session/service_accounts.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/folders/known_folders.h"
#include "platform/session/login_records.h"

namespace platform::session {
namespace {

constexpr std::uint32_t kOverflowUid = 65534;       // "nobody" on current systems
constexpr std::uint32_t kOldOverflowUid = 0xFFFFFFFEu;  // (uid_t)-2, the NFS "nobody" of old systems
constexpr std::uint32_t kNoUid = 0xFFFFFFFFu;       // (uid_t)-1, never a user

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::filesystem::path LoginDefsFile() { return folders::UnderRoot("/etc/login.defs"); }

std::uint32_t ParseFirstLoginUid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    std::size_t pos = 0;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    constexpr std::string_view kName = "UID_MIN";
    if (line.compare(pos, kName.size(), kName) != 0) continue;
    pos += kName.size();
    // "UID_MIN_X" or "UID_MIN=..." is some other line.
    if (pos >= line.size() || !IsBlank(line[pos])) continue;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    std::uint32_t value = 0;
    const char* first = line.data() + pos;
    const char* last = line.data() + line.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first) return kDefaultFirstLoginUid;
    // A comment may follow; anything else makes the value unreadable.
    for (const char* p = end; p < last && *p != '#'; ++p) {
      if (!IsBlank(*p)) return kDefaultFirstLoginUid;
    }
    return value;
  }
  return kDefaultFirstLoginUid;
}

std::uint32_t FirstLoginUid() {
  std::ifstream in(LoginDefsFile(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseFirstLoginUid(text);
}

bool IsServiceAccountUid(std::uint32_t uid) {
  if (uid == 0 || uid == kOverflowUid || uid == kOldOverflowUid || uid == kNoUid) return true;
  if (uid < FirstLoginUid()) return true;
  const auto nobody = UidOfUserName("nobody");
  return nobody && *nobody == uid;
}

}  // namespace platform::session
