#include "platform/registry/value_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/winreg.h"

namespace {

using namespace platform::registry;

ValueRecord Sample() {
  ValueRecord r;
  r.type = REG_SZ;
  r.name = L"Dir\u00C4\U0001F600";
  r.data = std::string("/\0o\0p\0t\0\0\0", 10);
  return r;
}

void PutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ValueFile, RoundTripsAndHasTheDocumentedLayout) {
  ValueRecord in = Sample();
  std::string bytes = EncodeValueRecord(in);
  // Name: 4 BMP characters + 1 surrogate pair = 12 bytes.
  ASSERT_EQ(kRecordOverhead + 12 + in.data.size(), bytes.size());
  EXPECT_EQ("KSRV", bytes.substr(0, 4));
  EXPECT_EQ(std::string("\x01\0\0\0", 4), bytes.substr(4, 4));
  EXPECT_EQ(std::string("\x01\0\0\0", 4), bytes.substr(8, 4));
  EXPECT_EQ(std::string("\x0C\0\0\0", 4), bytes.substr(12, 4));
  ValueRecord out;
  ASSERT_TRUE(ParseValueRecord(bytes, out));
  EXPECT_EQ(in.type, out.type);
  EXPECT_EQ(in.name, out.name);
  EXPECT_EQ(in.data, out.data);
}

TEST(ValueFile, RejectsEveryDamagedForm) {
  const std::string good = EncodeValueRecord(Sample());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badVersion = good;
  PutU32(badVersion, 4, 2);
  std::string flipped = good;
  flipped[22] ^= 1;
  std::string oddName = good;
  PutU32(oddName, 12, 9);
  std::string hugeData = good;
  PutU32(hugeData, 16, 0xFFFFFFF0u);
  std::string hugeName = good;
  PutU32(hugeName, 12, 0xFFFFFFFEu);
  ValueRecord withNul = Sample();
  withNul.name = std::wstring(L"a\0b", 3);
  const Case cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, kRecordOverhead - 1)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"extended", good + "x"},
      {"magic", badMagic},
      {"version", badVersion},
      {"checksum", flipped},
      {"odd name length", oddName},
      {"data length past the end", hugeData},
      {"name length past the end", hugeName},
      {"NUL in name", EncodeValueRecord(withNul)},
  };
  for (const auto& c : cases) {
    ValueRecord out;
    out.name = L"untouched";
    EXPECT_FALSE(ParseValueRecord(c.bytes, out)) << c.what;
    EXPECT_EQ(L"untouched", out.name) << c.what;
  }
}

TEST(ValueFile, StringsAreStoredAsUtf16AndComeBackAsWchar) {
  const std::wstring text(L"a\U0001F600\0", 3);
  std::string stored = ToStoredData(REG_SZ, text.data(), text.size() * sizeof(wchar_t));
  EXPECT_EQ(std::string("a\0\x3D\xD8\x00\xDE\0\0", 8), stored);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), 12),
            FromStoredData(REG_SZ, stored));
  // A trailing partial wchar_t is dropped; binary data is kept byte for byte.
  EXPECT_EQ(std::string("a\0", 2), ToStoredData(REG_SZ, text.data(), sizeof(wchar_t) + 3));
  EXPECT_EQ(std::string("\x01\x02\x03", 3), ToStoredData(REG_BINARY, "\x01\x02\x03", 3));
  // An odd stored string (written by someone else) loses its last byte only.
  EXPECT_EQ(std::string("b\0\0\0", 4), FromStoredData(REG_SZ, std::string("b\0\x01", 3)));
}

}  // namespace
