#include "common/inet/local_file.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/text/codec.h"

namespace common::inet {
namespace {

FileCause CauseOf(int error) {
  switch (error) {
    case ENOENT:
      return FileCause::fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EISDIR:
    case ELOOP:
      return FileCause::badPath;
    case EMFILE:
    case ENFILE:
      return FileCause::tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileCause::accessDenied;
    case EBADF:
      return FileCause::invalidFile;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileCause::diskFull;
    case EIO:
      return FileCause::hardIO;
    case ETXTBSY:
      return FileCause::sharingViolation;
    default:
      return FileCause::genericException;
  }
}

// The path's bytes as the file system takes them; empty for a path that
// cannot name a file (empty or holding a NUL).
std::string NativePath(std::wstring_view path) {
  if (path.empty() || path.find(L'\0') != std::wstring_view::npos) return std::string();
  return platform::text::WideToUtf8(path);
}

}  // namespace

CLocalFile::~CLocalFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

void CLocalFile::KeepCause(int error) { m_cause = CauseOf(error); }

bool CLocalFile::Open(std::wstring_view path, const char* mode) {
  Close();
  m_cause = FileCause::none;
  const std::string native = NativePath(path);
  if (native.empty()) {
    m_cause = FileCause::badPath;
    return false;
  }
  errno = 0;
  m_file = std::fopen(native.c_str(), mode);
  if (m_file == nullptr) {
    KeepCause(errno);
    return false;
  }
  return true;
}

bool CLocalFile::Create(std::wstring_view path, bool alsoRead) { return Open(path, alsoRead ? "w+b" : "wb"); }

bool CLocalFile::OpenForReading(std::wstring_view path) { return Open(path, "rb"); }

bool CLocalFile::Write(const char* data, std::size_t size) {
  if (m_file == nullptr) {
    m_cause = FileCause::invalidFile;
    return false;
  }
  errno = 0;
  if (std::fwrite(data, 1, size, m_file) != size) {
    KeepCause(errno);
    return false;
  }
  return true;
}

std::ptrdiff_t CLocalFile::Read(char* buffer, std::size_t size) {
  if (m_file == nullptr) {
    m_cause = FileCause::invalidFile;
    return -1;
  }
  errno = 0;
  const std::size_t got = std::fread(buffer, 1, size, m_file);
  if (got == 0 && std::ferror(m_file)) {
    KeepCause(errno);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

bool CLocalFile::Close() {
  if (m_file == nullptr) return true;
  errno = 0;
  const bool flushed = std::fflush(m_file) == 0;
  const int flushError = errno;
  const bool closed = std::fclose(m_file) == 0;
  const int closeError = errno;
  m_file = nullptr;
  if (!flushed) {
    KeepCause(flushError);
    return false;
  }
  if (!closed) {
    KeepCause(closeError);
    return false;
  }
  return true;
}

bool CLocalFile::Exists(std::wstring_view path) {
  const std::string native = NativePath(path);
  if (native.empty()) return false;
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(native), error);
}

bool CFileBodySink::Begin(int status) {
  if (status == 0) status = m_defaultStatus;
  if (status >= 400) return false;
  if (!m_file.Create(m_path, false)) {
    m_createFailed = true;
    return false;
  }
  return true;
}

bool CFileBodySink::Write(const char* data, std::size_t size) {
  if (!m_file.Write(data, size)) {
    m_writeFailed = true;
    return false;
  }
  return true;
}

}  // namespace common::inet
