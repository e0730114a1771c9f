#include "common/fieldtext/scrambled_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fieldtext/scramble.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace common::fieldtext {
namespace {

namespace fs = std::filesystem;

std::string Scrambled(std::wstring_view text) {
  std::ostringstream out;
  WriteScrambledLine(out, text);
  // Both forms give the same bytes.
  EXPECT_EQ(ScrambledLineBytes(text), out.str());
  return out.str();
}

// Every line the reader gives while it answers true, then the final call.
struct Lines {
  std::vector<std::wstring> whole;
  std::wstring last;
};

Lines ReadAll(const std::string& stored) {
  std::istringstream in(stored);
  Lines lines;
  std::wstring line;
  while (ReadScrambledLine(in, line)) lines.whole.push_back(line);
  lines.last = line;
  return lines;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ScrambledFileTest, WritesScrambledUtf16LeUnitsAndNothingElse) {
  EXPECT_EQ(Scrambled(L"A\n"), std::string("\xBE\x00\xF5\x00", 4));
  EXPECT_EQ(Scrambled(L"\r"), std::string("\xF2\x00", 2));
  EXPECT_EQ(Scrambled(L"\u20AC"), std::string("\x53\xE0", 2));
  // U+1F600 is the pair D83D DE00.
  EXPECT_EQ(Scrambled(L"\U0001F600"), std::string("\xC2\x28\xFF\x22", 4));
  EXPECT_EQ(Scrambled(L""), "");

  std::ofstream closed;
  WriteScrambledLine(closed, L"x");
  EXPECT_TRUE(closed.fail());
}

TEST(ScrambledFileTest, LinesReadBackAsWritten) {
  const std::vector<std::wstring> written = {L"first", L"", L"caf\u00E9 \u20AC \u0100 \uFFFE",
                                             L"\U0001F600 beyond the basic plane", L"\u00FF\u00F5"};
  std::string stored;
  for (const auto& line : written) stored += Scrambled(line + L"\n");
  const Lines read = ReadAll(stored);
  EXPECT_EQ(read.whole, written);
  EXPECT_EQ(read.last, L"");
}

TEST(ScrambledFileTest, LineEndsAndTheEndOfTheFile) {
  const struct {
    std::wstring text;
    std::vector<std::wstring> whole;
    std::wstring last;
  } cases[] = {
      {L"a\nb\n", {L"a", L"b"}, L""},
      {L"a\nb", {L"a", L"b"}, L""},  // a last line without an end is not lost
      {L"a\r\nb\r\n", {L"a", L"", L"b", L""}, L""},
      {L"a\rb", {L"a", L"b"}, L""},
      {L"only", {L"only"}, L""},
      {L"\n", {L""}, L""},
      {L"", {}, L""},
  };
  for (const auto& c : cases) {
    const Lines read = ReadAll(Scrambled(c.text));
    EXPECT_EQ(read.whole, c.whole) << platform::text::WideToUtf8(c.text);
    EXPECT_EQ(read.last, c.last) << platform::text::WideToUtf8(c.text);
  }
  // A final odd byte is no unit.
  const Lines odd = ReadAll(Scrambled(L"a\nb") + "\x42");
  EXPECT_EQ(odd.whole, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(odd.last, L"");
}

TEST(ScrambledFileTest, ScrambledFileWrittenAndReadBackIsEqual) {
  const fs::path file = testkit::MakeTempDir("scramble") / "keywords.dat";
  const std::wstring text = L"one\r\ntwo \u00E9\u20AC\U0001F600\r\nthree\n";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    WriteScrambledLine(out, text);
    ASSERT_TRUE(out.good());
  }
  std::ifstream in(file, std::ios::binary);
  std::wstring back, line;
  while (ReadScrambledLine(in, line)) back += line + L"|";
  EXPECT_EQ(back, L"one||two \u00E9\u20AC\U0001F600||three|");
}

TEST(ScrambledFileTest, ByteFileReaderAppendsComplements) {
  std::istringstream in(std::string("\xBE\xBD\xFF\x00", 4));
  std::wstring text = L">";
  ReadScrambledByteFile(in, text);
  EXPECT_EQ(text, std::wstring({L'>', L'A', L'B', wchar_t(0), wchar_t(0xFF)}));
}

TEST(ScrambledFileTest, UnscramblesUnitAndByteScrambledFilesInPlace) {
  const fs::path dir = testkit::MakeTempDir("scramble");
  const std::wstring plain = L"user\r\np\u00E4ss\n";
  std::string byteScrambled;
  ScrambleBytes(platform::text::WideToCp1252(plain), byteScrambled);
  for (const std::string& stored : {Scrambled(plain), byteScrambled}) {
    WriteBytes(dir / "f", stored);
    ASSERT_TRUE(UnscrambleFileInPlace(dir / "f"));
    EXPECT_EQ(ReadBytes(dir / "f"), platform::text::WideToUtf16Le(plain));
  }
  // Only the file itself is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ScrambledFileTest, UnscrambleToASecondPathLeavesTheSourceAlone) {
  const fs::path dir = testkit::MakeTempDir("scramble");
  const std::string stored = Scrambled(L"list\n");
  WriteBytes(dir / "src", stored);
  WriteBytes(dir / "dst", "previous content that is longer");
  ASSERT_TRUE(UnscrambleFileTo(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadBytes(dir / "src"), stored);
  EXPECT_EQ(ReadBytes(dir / "dst"), platform::text::WideToUtf16Le(L"list\n"));
  ASSERT_TRUE(UnscrambleFileTo(dir / "src"));
  EXPECT_EQ(ReadBytes(dir / "src"), platform::text::WideToUtf16Le(L"list\n"));
}

TEST(ScrambledFileTest, UnreadableOrUnwritableFilesAnswerFalseAndChangeNothing) {
  const fs::path dir = testkit::MakeTempDir("scramble");
  EXPECT_FALSE(UnscrambleFileInPlace(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(UnscrambleFileInPlace(dir));
  const std::string stored = Scrambled(L"keep\n");
  WriteBytes(dir / "src", stored);
  EXPECT_FALSE(UnscrambleFileTo(dir / "src", dir / "no such folder" / "dst"));
  EXPECT_EQ(ReadBytes(dir / "src"), stored);
}

}  // namespace
}  // namespace common::fieldtext
