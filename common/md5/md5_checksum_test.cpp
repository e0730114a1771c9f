#include "common/md5/md5_checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/md5/md5_checksum_simple_string.h"
#include "common/text/conversions.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Bytes that repeat no shorter pattern, so a block fed twice or skipped
// changes the digest.
std::string Noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

struct Vector {
  std::string input;
  std::wstring digest;
};

// RFC 1321, appendix A.5, in lower case.
const Vector kRfc1321[] = {
    {"", L"d41d8cd98f00b204e9800998ecf8427e"},
    {"a", L"0cc175b9c0f1b6a831c399e269772661"},
    {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", L"d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     L"57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5ChecksumTest, EveryOperationOfBothClassesGivesTheRfc1321Digests) {
  const fs::path dir = testkit::MakeTempDir("md5");
  for (const auto& v : kRfc1321) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(CMD5Checksum::GetBufferMD5(v.input.data(), v.input.size()), v.digest);
    EXPECT_EQ(CMD5ChecksumSimpleString::GetBufferMD5(v.input.data(), v.input.size()), v.digest);
    EXPECT_EQ(CMD5Checksum::GetStringMD5(Wide(v.input)), v.digest);
    EXPECT_EQ(CMD5ChecksumSimpleString::GetStringMD5(Wide(v.input)), v.digest);
    const fs::path file = dir / "vector";
    WriteFile(file, v.input);
    EXPECT_EQ(CMD5Checksum::GetFileMD5(file), v.digest);
  }
}

TEST(Md5ChecksumTest, DigestTextIsAlways32LowerCaseHexDigits) {
  const auto lowerHex32 = [](const std::wstring& t) {
    return t.size() == 32 && t.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
  };
  for (std::size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 300u}) {
    const std::string bytes = Noise(size);
    EXPECT_TRUE(lowerHex32(CMD5Checksum::GetBufferMD5(bytes.data(), size))) << size;
  }
  EXPECT_EQ(CMD5Checksum::GetBufferMD5(nullptr, 0), L"d41d8cd98f00b204e9800998ecf8427e");
}

// A text is digested as its Windows-1252 bytes, one per UTF-16 unit of the
// text; stored digests were made that way.
TEST(Md5ChecksumTest, TextIsDigestedAsAnsiBytesCountedInUtf16Units) {
  const struct {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"caf\u00E9", "caf\xE9"},
      {L"\u20AC5", "\x80" "5"},                         // the euro sign has a Windows-1252 byte
      {L"x\u0100y", "x?y"},                             // outside Windows-1252
      {L"a\U0001F600", std::string("a?\0", 3)},         // two units, one "?"
      {L"\U0001F600\U0001F600", std::string("??\0\0", 4)},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "?"},  // a lone surrogate is one unit
      {std::wstring(5000, L'k'), std::string(5000, 'k')},    // no length limit
  };
  for (const auto& c : cases) {
    const std::wstring expected = CMD5Checksum::GetBufferMD5(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(CMD5Checksum::GetStringMD5(c.text), expected) << c.bytes;
    EXPECT_EQ(CMD5ChecksumSimpleString::GetStringMD5(c.text), expected) << c.bytes;
  }
}

TEST(Md5ChecksumTest, FileDigestEqualsBufferDigestAcrossReadPieces) {
  const fs::path dir = testkit::MakeTempDir("md5");
  for (std::size_t size : {1023u, 1024u, 1025u, 2048u, 4097u}) {
    const std::string bytes = Noise(size);
    WriteFile(dir / "f", bytes);
    EXPECT_EQ(CMD5Checksum::GetFileMD5(dir / "f"), CMD5Checksum::GetBufferMD5(bytes.data(), size)) << size;
  }
}

TEST(Md5ChecksumTest, OpenFileIsDigestedFromItsCurrentPosition) {
  const std::string bytes = Noise(1500);
  std::istringstream file(bytes);
  file.seekg(10);
  EXPECT_EQ(CMD5Checksum::GetFileMD5FromFile(file), CMD5Checksum::GetBufferMD5(bytes.data() + 10, 1490));
  // Now at its end: nothing left.
  EXPECT_EQ(CMD5Checksum::GetFileMD5FromFile(file), L"d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5ChecksumTest, UnreadableFilesRaiseAndGiveNoDigest) {
  const fs::path dir = testkit::MakeTempDir("md5");
  for (const fs::path& path : {dir / "missing", dir}) {
    try {
      CMD5Checksum::GetFileMD5(path);
      ADD_FAILURE() << path << " gave a digest";
    } catch (const Md5FileError& e) {
      EXPECT_EQ(e.path(), path);
    }
  }
  std::ifstream closed;
  EXPECT_THROW(CMD5Checksum::GetFileMD5FromFile(closed), Md5FileError);
}

TEST(Md5ChecksumTest, LargeFileMatchesMd5sum) {
  const fs::path dir = testkit::MakeTempDir("md5");
  const fs::path file = dir / "large.bin";
  WriteFile(file, Noise(3 * 1024 * 1024 + 777));
  const fs::path out = dir / "md5sum.txt";
  const std::string command = "md5sum '" + file.string() + "' > '" + out.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "md5sum is not available";
  std::ifstream result(out);
  std::string expected;
  result >> expected;
  EXPECT_EQ(common::text::WideToNarrowString(CMD5Checksum::GetFileMD5(file)), expected);
}

}  // namespace
