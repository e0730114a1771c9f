// The diagnostic log's file: UTF-16LE text without a byte-order mark, two
// bytes per code unit, shared with every other thread and process that logs
// to the same file. Each Write reaches the file in one piece, never inside or
// across another writer's text; the file is never reached through a symbolic
// link.
//
// Close must not run while another thread writes; the owner serialises them.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/logfile/append_file.h"

namespace common::log {

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path`, creating it when missing; with `truncate` it starts empty.
  // Writes go to its end. False when it cannot be opened (a link or anything
  // but a plain file in its place, a missing folder, no permission).
  bool Open(const std::filesystem::path& path, bool truncate);
  bool IsOpen() const { return m_file.IsOpen(); }
  void Close() { m_file.Close(); }

  // Writes the text's UTF-16 code units. False when closed, when the text is
  // empty, or when it could not be written whole.
  bool Write(std::wstring_view text);
  // Writes the text followed by "\r\n", in one piece.
  bool WriteLine(std::wstring_view text);

  // Open and larger than `bytes`.
  bool IsLargerThan(ULONGLONG bytes) const;
  // The open file's size; 0 when closed or unknown.
  ULONGLONG Size() const;
  // True when `path` still names the open file (nobody moved it away).
  bool IsAt(const std::filesystem::path& path) const { return m_file.IsAt(path); }

 private:
  platform::AppendFile m_file;
};

}  // namespace common::log
