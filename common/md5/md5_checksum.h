// MD5 checksums (RFC 1321) of files, byte buffers and short texts, always as
// 32 lower-case hexadecimal characters. They check downloaded update packages,
// the client's data files and web-service replies, and form the stored digest
// of the administrator's name and password.
//
// Each call digests its input from scratch; there is no incremental
// interface for callers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/md5.h"

// A file could not be opened or read while it was being digested; no digest
// is returned.
class Md5FileError : public std::runtime_error {
 public:
  Md5FileError(const std::string& what, std::filesystem::path path);
  // The file's path; empty when the digest was taken of an open stream.
  const std::filesystem::path& path() const noexcept { return m_path; }

 private:
  std::filesystem::path m_path;
};

class CMD5Checksum {
 public:
  virtual ~CMD5Checksum();

  // The digest of the file's bytes. Throws Md5FileError when the file cannot
  // be opened or read (a folder, for instance); the file is closed either way.
  static std::wstring GetFileMD5(const std::filesystem::path& path);
  // The digest of the bytes from the stream's current position to its end,
  // read 1024 bytes at a time. Throws Md5FileError when the stream is not
  // open or a read fails.
  static std::wstring GetFileMD5FromFile(std::istream& file);
  // The digest of the text in ANSI (Windows-1252), taken over as many bytes
  // as the text has UTF-16 units: a character Windows-1252 lacks counts as
  // "?", and one beyond U+FFFF as "?" followed by a zero byte. Stored digests
  // depend on this rule. Texts of any length.
  static std::wstring GetStringMD5(std::wstring_view text);
  // The digest of `length` bytes at `buffer` (null is allowed with 0).
  static std::wstring GetBufferMD5(const void* buffer, std::size_t length);

 protected:
  CMD5Checksum() = default;
  CMD5Checksum(const CMD5Checksum&) = delete;
  CMD5Checksum& operator=(const CMD5Checksum&) = delete;

  void Update(const void* data, std::size_t size) { m_md5.Update(data, size); }
  std::wstring Final();

 private:
  platform::crypto::Md5Context m_md5;
};
