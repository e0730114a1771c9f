// A log file that several threads and processes append to at once and that
// its owner can measure and move aside when it has grown too large.
//
// Every Append is one write to a file opened in append mode, so the kernel
// places each record whole at the file's end, never inside another writer's
// record. The file is never reached through a symbolic link, and anything but
// a plain file in its place (a FIFO, a device) is refused.
//
// One object is not safe against Close running while another thread appends;
// its owner serialises the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

class SharedLogFile {
 public:
  SharedLogFile() = default;
  ~SharedLogFile();
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;

  // Opens `path` for appending, creating it (mode 0644 less the umask) when
  // it is missing; with `truncate` its content is dropped first. The folder
  // is not created. Closes a file opened before. False when the file cannot
  // be opened or is not a plain file.
  bool Open(const std::filesystem::path& path, bool truncate);
  bool IsOpen() const { return fd_ >= 0; }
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
  int fd_ = -1;
};

}  // namespace platform
