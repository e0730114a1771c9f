// The login records file (utmp): one record per terminal or display login,
// written by login programs and display managers. Where systemd-logind does
// not run it is the only list of who is logged on. The file is read under
// the folders' root (platform/folders/known_folders.h), so that tests bring
// their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::session {

// One user-process record (a login that has not ended).
struct LoginRecord {
  std::string user;
  std::string line;  // "tty2", ":0", "pts/3"
  std::uint32_t pid = 0;
};

// The login records file under the root.
std::filesystem::path LoginRecordsFile();

// The user-process records of the file, in file order; records without a
// process are left out. Empty when the file is missing or unreadable.
std::vector<LoginRecord> ReadLoginRecords();

// Writes `records` as user-process records in the system's utmp form,
// replacing `file`. False when it cannot be written. For tests.
bool WriteLoginRecords(const std::filesystem::path& file, const std::vector<LoginRecord>& records);

// The uid of the account named `user`; nullopt when there is none.
std::optional<std::uint32_t> UidOfUserName(const std::string& user);

}  // namespace platform::session
