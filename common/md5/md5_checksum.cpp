#include "common/md5/md5_checksum.h"

#include <fstream>
#include <utility>

#include "common/md5/digest_text.h"

namespace {

// A file stream that was never opened reads like an empty file; it must not
// pass for one.
bool IsOpen(std::istream& stream) {
  if (auto* f = dynamic_cast<std::ifstream*>(&stream)) return f->is_open();
  if (auto* f = dynamic_cast<std::fstream*>(&stream)) return f->is_open();
  return stream.rdbuf() != nullptr;
}

}  // namespace

Md5FileError::Md5FileError(const std::string& what, std::filesystem::path path)
    : std::runtime_error(what), m_path(std::move(path)) {}

CMD5Checksum::~CMD5Checksum() = default;

std::wstring CMD5Checksum::Final() { return common::md5::DigestToText(m_md5.Finish()); }

std::wstring CMD5Checksum::GetFileMD5(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) throw Md5FileError("cannot open the file to digest", path);
  try {
    return GetFileMD5FromFile(file);
  } catch (const Md5FileError& e) {
    throw Md5FileError(e.what(), path);
  }
}

std::wstring CMD5Checksum::GetFileMD5FromFile(std::istream& file) {
  // A stream that failed before any end was reached was never readable (a
  // file that did not open); one already at its end has nothing left to give.
  if (file.bad() || (file.fail() && !file.eof()) || !IsOpen(file)) {
    throw Md5FileError("the file is not open for reading", {});
  }
  CMD5Checksum checksum;
  char piece[1024];
  for (;;) {
    try {
      file.read(piece, sizeof piece);
    } catch (const std::ios_base::failure&) {
      // Only for a stream whose caller asked for exceptions.
      if (!file.eof() || file.bad()) throw Md5FileError("cannot read the file to digest", {});
    }
    const auto got = static_cast<std::size_t>(file.gcount());
    if (file.bad()) throw Md5FileError("cannot read the file to digest", {});
    if (got == 0) break;
    checksum.Update(piece, got);
  }
  return checksum.Final();
}

std::wstring CMD5Checksum::GetStringMD5(std::wstring_view text) { return common::md5::TextDigest(text); }

std::wstring CMD5Checksum::GetBufferMD5(const void* buffer, std::size_t length) {
  CMD5Checksum checksum;
  checksum.Update(buffer, length);
  return checksum.Final();
}
