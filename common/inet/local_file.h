// The local end of a transfer: a file written by a download or read by an
// upload. Failures are kept as the cause numbers of the framework's file
// exceptions, which the suite reports as "100 + cause".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/http/transfer_types.h"

namespace common::inet {

// CFileException causes.
enum class FileCause : std::int32_t {
  none = 0,
  genericException = 1,
  fileNotFound = 2,
  badPath = 3,
  tooManyOpenFiles = 4,
  accessDenied = 5,
  invalidFile = 6,
  removeCurrentDir = 7,
  directoryFull = 8,
  badSeek = 9,
  hardIO = 10,
  sharingViolation = 11,
  lockViolation = 12,
  diskFull = 13,
  endOfFile = 14,
};

class CLocalFile {
 public:
  CLocalFile() = default;
  ~CLocalFile();
  CLocalFile(const CLocalFile&) = delete;
  CLocalFile& operator=(const CLocalFile&) = delete;

  // Creates the file, or empties an existing one, for writing (and reading
  // when `alsoRead`). False, with the cause kept, when it cannot be.
  bool Create(std::wstring_view path, bool alsoRead);
  // Opens an existing file for reading.
  bool OpenForReading(std::wstring_view path);
  bool Write(const char* data, std::size_t size);
  // 0 at the end, -1 on a read error (cause kept).
  std::ptrdiff_t Read(char* buffer, std::size_t size);
  // Writes out what is buffered and closes; false when that failed.
  bool Close();

  bool IsOpen() const { return m_file != nullptr; }
  FileCause Cause() const { return m_cause; }

  // True when something exists at `path`.
  static bool Exists(std::wstring_view path);

 private:
  bool Open(std::wstring_view path, const char* mode);
  void KeepCause(int error);

  std::FILE* m_file = nullptr;
  FileCause m_cause = FileCause::none;
};

// A download's body written into a file. For HTTP the file is created only
// when the status says a body is wanted (below 400); for FTP it is opened
// before the transfer and Begin is never called.
class CFileBodySink : public platform::http::BodySink {
 public:
  CFileBodySink(CLocalFile& file, std::wstring_view pathToCreate, int defaultStatus)
      : m_file(file), m_path(pathToCreate), m_defaultStatus(defaultStatus) {}

  bool Begin(int status) override;
  bool Write(const char* data, std::size_t size) override;

  bool createFailed() const { return m_createFailed; }
  bool writeFailed() const { return m_writeFailed; }

 private:
  CLocalFile& m_file;
  std::wstring_view m_path;
  int m_defaultStatus;
  bool m_createFailed = false;
  bool m_writeFailed = false;
};

// An upload's bytes read from a file.
class CFileBodySource : public platform::http::BodySource {
 public:
  explicit CFileBodySource(CLocalFile& file) : m_file(file) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size) override { return m_file.Read(buffer, size); }

 private:
  CLocalFile& m_file;
};

}  // namespace common::inet
