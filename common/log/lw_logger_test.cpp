#include "common/log/lw_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <cwctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log_rotation.h"
#include "platform/debug/output_debug_string.h"
#include "platform/logfile/local_time.h"
#include "platform/registry/reg_key.h"
#include "platform/text/codec.h"
#include "platform/thread/current_thread.h"
#include "tests/testkit/test_root.h"

namespace common::log {
namespace {
namespace fs = std::filesystem;
using platform::registry::RegKey;

constexpr DWORD kPatienceMs = 10000;

std::string ReadLogBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's text; a file of an odd number of bytes fails the test.
std::wstring ReadText(const fs::path& file) {
  std::string bytes = ReadLogBytes(file);
  EXPECT_EQ(bytes.size() % 2, 0u) << file;
  return platform::text::Utf16LeToWide(bytes);
}

std::vector<std::wstring> SplitLines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find(L"\r\n"); end != std::wstring::npos; end = text.find(L"\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(start, text.size()) << "the text ends inside a line";
  return lines;
}

// One logged line taken apart.
struct Parsed {
  bool ok = false;
  DWORD pid = 0;
  DWORD tid = 0;
  std::wstring date;
  std::wstring level;
  std::wstring text;
};

// True when `text` starts with the shape of `pattern`, '#' standing for a digit.
bool HasShape(std::wstring_view text, std::wstring_view pattern) {
  if (text.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == L'#' ? !iswdigit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

constexpr std::wstring_view kStampShape = L"####/##/## ##:##:##:### p:";

// Reads decimal digits at `pos`; false when there are none.
bool Number(const std::wstring& line, std::size_t& pos, DWORD& value) {
  std::size_t start = pos;
  value = 0;
  while (pos < line.size() && iswdigit(line[pos])) value = value * 10 + static_cast<DWORD>(line[pos++] - L'0');
  return pos > start;
}

Parsed Parse(const std::wstring& line) {
  Parsed p;
  if (!HasShape(line, kStampShape)) return p;
  p.date = line.substr(0, 10);
  std::size_t pos = kStampShape.size();
  if (!Number(line, pos, p.pid) || line.compare(pos, 3, L":t:") != 0) return p;
  pos += 3;
  if (!Number(line, pos, p.tid) || pos >= line.size() || line[pos] != L' ') return p;
  ++pos;
  for (const wchar_t* name : {L"TRACE", L"INFO ", L"WARN ", L"ERROR"}) {
    if (line.compare(pos, 5, name) == 0 && pos + 5 < line.size() && line[pos + 5] == L' ') {
      p.level = name;
      break;
    }
  }
  pos += p.level.size();
  if (pos >= line.size() || line[pos] != L' ') return p;
  p.text = line.substr(pos + 1);
  p.ok = true;
  return p;
}

// The logged lines of a file, without separator blocks.
std::vector<Parsed> LoggedLines(const fs::path& file) {
  std::vector<Parsed> out;
  for (const std::wstring& line : SplitLines(ReadText(file))) {
    if (line.empty() || line == std::wstring(83, L'-')) continue;
    out.push_back(Parse(line));
    EXPECT_TRUE(out.back().ok) << platform::text::WideToUtf8(line);
  }
  return out;
}

std::wstring Today(const SYSTEMTIME& t) {
  return platform::text::FormatW(L"%04u/%02u/%02u", t.wYear, t.wMonth, t.wDay);
}

void SetRaw(const std::wstring& path, const wchar_t* name, DWORD type, const std::string& bytes) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

void SetDword(std::wstring_view logName, const wchar_t* name, DWORD value) {
  SetRaw(LoggingKeyPath(logName), name, REG_DWORD, Dword(value));
}

// A logger whose tests can wait for its re-reads of the settings.
class ObservedLogger : public LWLogger {
 public:
  ~ObservedLogger() override { Close(); }
  void OnRegistryChange(RegKeyDescription key) override {
    LWLogger::OnRegistryChange(key);
    m_reread.Set();
  }
  // Waits through re-reads until `done` holds; false when none comes for a while.
  bool WaitUntil(const std::function<bool()>& done) {
    while (!done()) {
      if (m_reread.Wait(kPatienceMs) != WAIT_OBJECT_0) return done();
    }
    return true;
  }

 private:
  platform::Event m_reread{platform::Event::Kind::Auto};
};

// Removes the files of the log called `name`, set-aside ones included. Other
// files of the folder (the client's debug log) are left alone.
void RemoveLogFiles(std::wstring_view name) {
  const std::string prefix = LWLogger::FileFor(name).filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::folders::SharedLogFolder(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove_all(entry.path(), ec);
  }
}

// Every test starts with the product key present (the monitor watches it),
// no Logging key and the log folder present; each test uses log names of its
// own and removes their files first.
class LWLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater");
    RegKey product;
    ASSERT_EQ(product.Create(HKEY_LOCAL_MACHINE, L"Software\\Brackwater"), ERROR_SUCCESS);
    fs::create_directories(platform::folders::SharedLogFolder());
  }
};

TEST_F(LWLoggerTest, WritesEachLineAsUtf16WithStampAndLevel) {
  RemoveLogFiles(L"form");
  LWLogger log;
  ASSERT_TRUE(log.Open(L"form"));
  SYSTEMTIME before{};
  platform::GetLocalTime(&before);
  ASSERT_TRUE(log.Log(kLevelError, L"n=%d s=%s e=%s", 42, L"wide", L"\U0001F600"));
  SYSTEMTIME after{};
  platform::GetLocalTime(&after);

  const fs::path file = LWLogger::FileFor(L"form");
  EXPECT_EQ(file, platform::folders::SharedLogFolder() / "form.log");
  const std::string bytes = ReadLogBytes(file);
  // No byte-order mark: the file opens with the separator's CR LF.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\r\0\n\0", 4));
  EXPECT_NE(bytes.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos) << "surrogate pair";

  const std::wstring text = ReadText(file);
  const std::wstring separator = SessionSeparator();
  ASSERT_EQ(text.substr(0, separator.size()), separator);
  const std::vector<std::wstring> lines = SplitLines(text.substr(separator.size()));
  ASSERT_EQ(lines.size(), 1u);
  const Parsed line = Parse(lines[0]);
  ASSERT_TRUE(line.ok) << platform::text::WideToUtf8(lines[0]);
  EXPECT_EQ(line.level, L"ERROR");
  EXPECT_EQ(line.text, L"n=42 s=wide e=\U0001F600");
  EXPECT_EQ(line.pid, platform::GetCurrentProcessId());
  EXPECT_EQ(line.tid, platform::GetCurrentThreadId());
  EXPECT_TRUE(line.date == Today(before) || line.date == Today(after));
}

TEST_F(LWLoggerTest, LevelMaskComesFromTheLoggingKey) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    DWORD mask;
  };
  const Case cases[] = {
      {"no Logging key", [] {}, 8},
      {"key without values", [] { RegKey k; k.Create(HKEY_LOCAL_MACHINE, LoggingKeyPath(L"lv")); }, 8},
      {"LogLevel 15", [] { SetDword(L"lv", L"LogLevel", 15); }, 15},
      {"LogLevel 0 keeps errors", [] { SetDword(L"lv", L"LogLevel", 0); }, 8},
      {"LogLevel 6", [] { SetDword(L"lv", L"LogLevel", 6); }, 6},
      {"unnamed bit 16", [] { SetDword(L"lv", L"LogLevel", 16); }, 16},
      {"another log's key", [] { SetDword(L"other", L"LogLevel", 15); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging");
    RemoveLogFiles(L"lv");
    c.setup();
    LWLogger log;
    ASSERT_TRUE(log.Open(L"lv"));
    EXPECT_EQ(log.levelMask(), c.mask);
    std::vector<DWORD> written;
    for (DWORD level : {1u, 2u, 4u, 8u, 16u}) {
      bool wrote = log.Log(level, L"bit %u", level);
      EXPECT_EQ(wrote, (level & c.mask) != 0) << "level " << level;
      if (wrote) written.push_back(level);
    }
    log.Close();
    const std::vector<Parsed> lines = LoggedLines(LWLogger::FileFor(L"lv"));
    ASSERT_EQ(lines.size(), written.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, LevelName(written[i]));
      EXPECT_EQ(lines[i].text, L"bit " + std::to_wstring(written[i]));
    }
  }
}

TEST_F(LWLoggerTest, ValuesOfTheWrongTypeOrSizeCountAsMissing) {
  struct Case {
    const char* what;
    const wchar_t* name;
    DWORD type;
    std::string bytes;
    LoggerSettings expected;
  };
  const std::wstring fifteen = L"15";
  const std::string wideFifteen(reinterpret_cast<const char*>(fifteen.c_str()),
                                (fifteen.size() + 1) * sizeof(wchar_t));
  const Case cases[] = {
      {"dword", L"LogLevel", REG_DWORD, Dword(15), {15, false}},
      {"four binary bytes", L"LogLevel", REG_BINARY, Dword(15), {15, false}},
      {"string", L"LogLevel", REG_SZ, wideFifteen, {8, false}},
      {"two binary bytes", L"LogLevel", REG_BINARY, std::string("\x0f\x00", 2), {8, false}},
      {"short dword", L"LogLevel", REG_DWORD, std::string("\x0f\x00", 2), {8, false}},
      {"long dword", L"LogLevel", REG_DWORD, Dword(15) + Dword(15), {8, false}},
      {"qword", L"LogLevel", REG_QWORD, Dword(15) + Dword(0), {8, false}},
      {"big-endian dword", L"LogLevel", REG_DWORD_BIG_ENDIAN, Dword(15), {8, false}},
      {"empty", L"LogLevel", REG_NONE, std::string(), {8, false}},
      {"console on", L"Console", REG_DWORD, Dword(2), {8, true}},
      {"console off", L"Console", REG_DWORD, Dword(0), {8, false}},
      {"console as string", L"Console", REG_SZ, wideFifteen, {8, false}},
      {"console of one byte", L"Console", REG_BINARY, std::string("\x01", 1), {8, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging");
    SetRaw(LoggingKeyPath(L"typed"), c.name, c.type, c.bytes);
    LoggerSettings got = ReadLoggerSettings(L"typed");
    EXPECT_EQ(got.levelMask, c.expected.levelMask);
    EXPECT_EQ(got.console, c.expected.console);
  }
}

TEST_F(LWLoggerTest, SettingsChangesTakeEffectWhileOpen) {
  RemoveLogFiles(L"live");
  ObservedLogger log;
  ASSERT_TRUE(log.Open(L"live"));
  EXPECT_FALSE(log.Log(kLevelTrace, L"before"));
  EXPECT_FALSE(log.DebugPrint(L"before"));

  SetDword(L"live", L"LogLevel", 15);
  ASSERT_TRUE(log.WaitUntil([&] { return log.levelMask() == 15; }));
  EXPECT_TRUE(log.Log(kLevelTrace, L"trace now"));

  SetDword(L"live", L"Console", 1);
  ASSERT_TRUE(log.WaitUntil([&] { return log.console(); }));
  {
    platform::debug::DebugOutputCapture capture;
    EXPECT_TRUE(log.DebugPrint(L"to the %s", L"debugger"));
    const std::vector<std::wstring> texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // No level name: the text follows the thread id.
    const std::wstring& got = texts[0];
    ASSERT_TRUE(HasShape(got, kStampShape)) << platform::text::WideToUtf8(got);
    std::size_t pos = kStampShape.size();
    DWORD pid = 0;
    DWORD tid = 0;
    ASSERT_TRUE(Number(got, pos, pid));
    ASSERT_EQ(got.compare(pos, 3, L":t:"), 0);
    pos += 3;
    ASSERT_TRUE(Number(got, pos, tid));
    EXPECT_EQ(got.substr(pos), L" to the debugger\r\n");
    EXPECT_EQ(pid, platform::GetCurrentProcessId());
  }

  // The key gone: back to the defaults.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging"), ERROR_SUCCESS);
  ASSERT_TRUE(log.WaitUntil([&] { return log.levelMask() == 8 && !log.console(); }));
  EXPECT_FALSE(log.Log(kLevelTrace, L"after"));
  EXPECT_FALSE(log.DebugPrint(L"after"));
  EXPECT_TRUE(log.Log(kLevelError, L"still"));
}

TEST_F(LWLoggerTest, SetsATooLargeLogAsideAtOpen) {
  struct Case {
    const char* what;
    std::uintmax_t size;
    std::function<void(const fs::path& log)> prepare;
    int rotatedTo;  // -1: kept in place
  };
  const fs::path outside = testkit::MakeTempDir("outside") / "target";
  const Case cases[] = {
      {"one byte over", kRotateBytes + 1, [](const fs::path&) {}, 0},
      // Kept at Open and appended to; the line then takes it past the
      // limit, and it is set aside while open (see the next test).
      {"exactly the limit", kRotateBytes, [](const fs::path&) {}, -1},
      {"first name taken", kRotateBytes + 1,
       [](const fs::path& log) { std::ofstream(RotatedName(log, 0)) << "older"; }, 1},
      {"names taken by a link and a folder", kRotateBytes + 1,
       [&](const fs::path& log) {
         fs::create_symlink(outside, RotatedName(log, 0));
         fs::create_directory(RotatedName(log, 1));
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveLogFiles(L"big");
    std::ofstream(outside) << "outside";
    const fs::path file = LWLogger::FileFor(L"big");
    std::ofstream(file, std::ios::binary) << "MARK";
    fs::resize_file(file, c.size);
    c.prepare(file);

    LWLogger log;
    ASSERT_TRUE(log.Open(L"big"));
    ASSERT_TRUE(log.Log(kLevelError, L"fresh"));
    log.Close();

    if (c.rotatedTo >= 0) {
      const fs::path aside = RotatedName(file, c.rotatedTo);
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(aside)));
      EXPECT_EQ(fs::file_size(aside), c.size);
      EXPECT_EQ(ReadLogBytes(aside).substr(0, 4), "MARK");
      EXPECT_FALSE(fs::exists(fs::symlink_status(RotatedName(file, c.rotatedTo + 1))));
      const std::vector<Parsed> lines = LoggedLines(file);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, L"fresh");
    } else {
      const std::string bytes = ReadLogBytes(RotatedName(file, 0));
      EXPECT_EQ(bytes.substr(0, 4), "MARK");
      EXPECT_GT(bytes.size(), c.size);
      EXPECT_NE(ReadText(RotatedName(file, 0)).find(L"fresh"), std::wstring::npos);
      EXPECT_FALSE(fs::exists(fs::symlink_status(RotatedName(file, 1))));
      EXPECT_EQ(fs::file_size(file), 0u);
    }
    EXPECT_EQ(ReadLogBytes(outside), "outside");
  }
}

TEST_F(LWLoggerTest, StartsOverInPlaceWhenEveryRotatedNameIsTaken) {
  RemoveLogFiles(L"full");
  const fs::path file = LWLogger::FileFor(L"full");
  for (int i = 0; i < kRotationNames; ++i) std::ofstream(RotatedName(file, i)) << "";
  std::ofstream(file, std::ios::binary) << "MARK";
  fs::resize_file(file, kRotateBytes + 1);

  LWLogger log;
  ASSERT_TRUE(log.Open(L"full"));
  ASSERT_TRUE(log.Log(kLevelError, L"fresh"));
  log.Close();
  const std::vector<Parsed> lines = LoggedLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, L"fresh");
  EXPECT_EQ(fs::file_size(RotatedName(file, 0)), 0u);
  EXPECT_FALSE(fs::exists(RotatedName(file, kRotationNames)));
}

// A log written at its highest level while the client runs is set aside
// each time it passes 10 MiB, not only at the next start, and only the
// newest copies are kept: the fresh log says which were removed.
TEST_F(LWLoggerTest, RotatesWhileOpenAndKeepsABoundedNumberOfCopies) {
  RemoveLogFiles(L"busy");
  const fs::path file = LWLogger::FileFor(L"busy");
  LWLogger log;
  ASSERT_TRUE(log.Open(L"busy"));
  const std::wstring text(std::size_t{1} << 19, L'x');  // 1 MiB a line
  const std::size_t lines = (kKeptRotatedLogs + 3) * (kRotateBytes >> 20) + 1;
  for (std::size_t i = 0; i < lines; ++i) ASSERT_TRUE(log.Log(kLevelError, L"%s", text.c_str()));
  ASSERT_TRUE(log.Log(kLevelError, L"last"));
  log.Close();

  std::size_t copies = 0;
  for (int n = 0; n < kRotationNames; ++n) {
    const fs::path aside = RotatedName(file, n);
    if (!fs::exists(fs::symlink_status(aside))) continue;
    ++copies;
    EXPECT_LE(fs::file_size(aside), kRotateBytes + (std::size_t{1} << 20) + 256) << aside;
  }
  EXPECT_EQ(copies, kKeptRotatedLogs);
  EXPECT_LE(fs::file_size(file), kRotateBytes + (std::size_t{1} << 20) + 256);
  bool said = false;
  for (const Parsed& line : LoggedLines(file)) {
    said = said || line.text.find(L"older copies removed to keep 8") != std::wstring::npos;
  }
  EXPECT_TRUE(said);
}

TEST_F(LWLoggerTest, OpenFailsSafelyAndAClosedLoggerWritesNothing) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const fs::path target = testkit::MakeTempDir("target") / "secret";
  // The folder is moved aside, not deleted, while a file takes its place, so
  // that the other logs kept in it stay as they are.
  const fs::path folder = platform::folders::SharedLogFolder();
  const fs::path saved = folder.string() + ".saved";
  const Case cases[] = {
      {"link in the file's place", [&] { fs::create_symlink(target, LWLogger::FileFor(L"bad")); }},
      {"folder in the file's place", [] { fs::create_directories(LWLogger::FileFor(L"bad")); }},
      {"file in the folder's place",
       [&] {
         fs::rename(folder, saved);
         std::ofstream(folder) << "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveLogFiles(L"bad");
    std::ofstream(target) << "secret";
    c.prepare();
    LWLogger log;
    EXPECT_FALSE(log.Open(L"bad"));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.Log(kLevelError, L"lost"));
    EXPECT_EQ(ReadLogBytes(target), "secret");
    if (fs::exists(saved)) {
      fs::remove(folder);
      fs::rename(saved, folder);
    }
  }
  RemoveLogFiles(L"bad");
  LWLogger never;
  EXPECT_EQ(never.levelMask(), 8u);
  EXPECT_FALSE(never.console());
  EXPECT_FALSE(never.Log(kLevelError, L"closed"));
  EXPECT_FALSE(never.DebugPrint(L"closed"));
}

TEST_F(LWLoggerTest, FirstLineAfterEachOpenFollowsASeparator) {
  RemoveLogFiles(L"sep");
  LWLogger log;
  ASSERT_TRUE(log.Open(L"sep"));
  ASSERT_TRUE(log.Log(kLevelError, L"a"));
  ASSERT_TRUE(log.Log(kLevelError, L"b"));
  log.Close();
  EXPECT_FALSE(log.Log(kLevelError, L"while closed"));
  ASSERT_TRUE(log.Open(L"sep"));
  ASSERT_TRUE(log.Open(L"sep")) << "opening again starts over";
  ASSERT_TRUE(log.Log(kLevelError, L"c"));
  log.Close();

  std::vector<std::wstring> shape;
  for (const std::wstring& line : SplitLines(ReadText(LWLogger::FileFor(L"sep")))) {
    Parsed p = Parse(line);
    shape.push_back(p.ok ? p.text : line);
  }
  const std::wstring hyphens(83, L'-');
  EXPECT_EQ(shape, (std::vector<std::wstring>{L"", hyphens, L"", L"a", L"b", L"", hyphens, L"", L"c"}));
}

TEST_F(LWLoggerTest, MessagesOfAnyLengthAreWrittenWholeOrNotAtAll) {
  RemoveLogFiles(L"len");
  LWLogger log;
  ASSERT_TRUE(log.Open(L"len"));
  const std::wstring longer(5000, L'x');
  const std::wstring huge(300000, L'y');
  EXPECT_TRUE(log.Log(kLevelError, L"%s|", longer));
  EXPECT_TRUE(log.Log(kLevelError, L"%s|", huge));
  EXPECT_TRUE(log.Log(kLevelError, nullptr));
  EXPECT_TRUE(log.Log(kLevelError, L"%"));
  // Too long to be worth writing: nothing goes out, not even a cut line.
  EXPECT_FALSE(log.Log(kLevelError, L"%*d", static_cast<int>(kMaxMessageChars), 1));
  log.Close();

  const std::vector<Parsed> lines = LoggedLines(LWLogger::FileFor(L"len"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, longer + L"|");
  EXPECT_EQ(lines[1].text, huge + L"|");
  EXPECT_EQ(lines[2].text, L"");
  EXPECT_EQ(lines[3].text, L"%");
}

// Lines long enough that a torn or interleaved write would show.
std::wstring LoggerWriterText(int writer, int i) {
  return L"w" + std::to_wstring(writer) + L" i" + std::to_wstring(i) + L" " +
         std::wstring(300 + 40 * writer, static_cast<wchar_t>(L'a' + writer));
}

void CheckWriterLine(const Parsed& line, std::map<int, int>& next) {
  ASSERT_TRUE(line.ok);
  int writer = 0;
  int i = 0;
  ASSERT_EQ(swscanf(line.text.c_str(), L"w%d i%d", &writer, &i), 2) << platform::text::WideToUtf8(line.text);
  ASSERT_EQ(line.text, LoggerWriterText(writer, i));
  EXPECT_GE(i, next[writer]) << "writer " << writer << " out of order";
  next[writer] = i + 1;
}

TEST_F(LWLoggerTest, LinesOfConcurrentThreadsNeverMix) {
  RemoveLogFiles(L"mt");
  constexpr int kWriters = 8;
  constexpr int kLines = 250;
  LWLogger log;
  ASSERT_TRUE(log.Open(L"mt"));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&log, w] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(log.Log(kLevelError, L"%s", LoggerWriterText(w, i)));
    });
  }
  for (auto& t : threads) t.join();
  log.Close();

  std::map<int, int> next;
  const std::vector<Parsed> lines = LoggedLines(LWLogger::FileFor(L"mt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
  for (const Parsed& line : lines) CheckWriterLine(line, next);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLines);
}

TEST_F(LWLoggerTest, OpeningAndClosingWhileOthersLogLosesNoLineHalfway) {
  RemoveLogFiles(L"oc");
  constexpr int kWriters = 4;
  LWLogger log;
  ASSERT_TRUE(log.Open(L"oc"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) log.Log(kLevelError, L"%s", LoggerWriterText(w, i));
    });
  }
  for (int round = 0; round < 30; ++round) {
    log.Close();
    ASSERT_TRUE(log.Open(L"oc"));
  }
  stop = true;
  for (auto& t : threads) t.join();
  log.Close();

  std::map<int, int> next;
  for (const Parsed& line : LoggedLines(LWLogger::FileFor(L"oc"))) CheckWriterLine(line, next);
}

}  // namespace
}  // namespace common::log
