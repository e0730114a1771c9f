// The MD5 checksum class for texts and buffers only, for programs that digest
// no files. Its digests equal CMD5Checksum's for the same input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CMD5ChecksumSimpleString {
 public:
  virtual ~CMD5ChecksumSimpleString();

  // As CMD5Checksum::GetStringMD5.
  static std::wstring GetStringMD5(std::wstring_view text);
  // As CMD5Checksum::GetBufferMD5.
  static std::wstring GetBufferMD5(const void* buffer, std::size_t length);

 protected:
  CMD5ChecksumSimpleString() = default;
  CMD5ChecksumSimpleString(const CMD5ChecksumSimpleString&) = delete;
  CMD5ChecksumSimpleString& operator=(const CMD5ChecksumSimpleString&) = delete;
};
