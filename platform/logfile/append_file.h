// A file that several threads and processes append lines to at once, such as
// a shared log. Each Append is one write to a file opened in append mode, so
// the kernel places every record whole at the file's end, never inside or
// across another writer's record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it (mode 0644 less the umask) when
  // it is missing; with `truncate` its content is dropped first. The folder
  // is not created. A symbolic link in the file's place is refused, so the
  // file cannot be redirected to another one, and so is anything but a plain
  // file (a FIFO, a device). Closes a file opened before. False when the file
  // cannot be opened.
  bool Open(const std::filesystem::path& path, bool truncate = false);
  // The same for a file that only its owner may read, such as a log that
  // holds other people's data: it is created with mode 0600, an existing one
  // that group or others could read or write is narrowed to that, and a file
  // that belongs to another user is refused (it would hand them the lines).
  bool OpenPrivate(const std::filesystem::path& path);
  bool IsOpen() const { return m_fd.Valid(); }
  void Close();

  // Appends `record` with one write. False when the file is not open, the
  // record is empty, or it could not be written whole (the disk is full).
  bool Append(std::string_view record);

  // The open file's size in bytes; -1 when closed or unknown.
  std::int64_t Size() const;

  // True when `path` still names the very file this object has open, not a
  // file that replaced it after it was moved away or deleted.
  bool IsAt(const std::filesystem::path& path) const;

 private:
  bool OpenWithMode(const std::filesystem::path& path, bool privateFile, bool truncate);

  UniqueFd m_fd;
};

}  // namespace platform
