#include "common/idna/idna.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace common::idna;

namespace {

struct WideResult {
  bool ok;
  std::wstring text;
  std::size_t length;
};

// The buffer is exactly as large as the caller's rule asks (one character a
// byte and a terminator), so a longer result would be caught by the sanitizer.
WideResult FromAce(const std::string& name) {
  std::vector<wchar_t> buf(name.size() + 1, L'#');
  std::size_t length = 12345;
  const bool ok = IDNA_convert_from_ACE(name.c_str(), &length, buf.data());
  return {ok, std::wstring(buf.data()), length};
}

struct NarrowResult {
  bool ok;
  std::string text;
  std::size_t length;
};

NarrowResult FromAceNarrow(const std::string& name) {
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  std::size_t length = 12345;
  const bool ok = IDNA_convert_from_ACE_narrow(buf.data(), &length);
  return {ok, std::string(buf.data()), length};
}

NarrowResult ToAce(const std::string& name, std::size_t size) {
  std::vector<char> buf(size > name.size() ? size : name.size() + 1, '\0');
  std::copy(name.begin(), name.end(), buf.begin());
  std::size_t inout = size;
  const bool ok = IDNA_convert_to_ACE(buf.data(), &inout);
  return {ok, std::string(buf.data()), inout};
}

// Puts a known failure into the last error, to see later calls leave it.
void RecordBadInput() {
  std::size_t length = 0;
  wchar_t buf[16];
  ASSERT_FALSE(IDNA_convert_from_ACE("xn--a-!", &length, buf));
  ASSERT_EQ(IDNA_last_error(), kIdnaBadPunycodeInput);
}

// Resets the module's process-wide settings around each test.
class Idna : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    IDNA_set_trace_func(nullptr);
    IDNA_set_trace_level(0);
    ASSERT_TRUE(IDNA_init(0));
    IDNA_set_trace_func(IdnaDefaultTrace);
  }
};

std::string g_trace;

int CaptureTrace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_trace += line;
  return n;
}

TEST_F(Idna, FromAceDecodesLowerCasePrefixLabelsOnly) {
  struct Case {
    std::string name;
    std::wstring expected;
  } cases[] = {
      {"xn--mnchen-3ya.example", L"m\u00FCnchen.example"},
      {"XN--MNCHEN-3YA.example", L"XN--MNCHEN-3YA.example"},
      {"Xn--mnchen-3ya.example", L"Xn--mnchen-3ya.example"},
      {"xn--", L"xn--"},
      {"xn--.example", L"xn--.example"},
      {"www.xn--mnchen-3ya.xn--bcher-kva.example", L"www.m\u00FCnchen.b\u00FCcher.example"},
      {"xn--egbpdaj6bu4bxfgehfvwxn.example",
       L"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       L"\u0628\u064A\u061F.example"},
      {"mail.xn--d9juau41awczczp.jp",
       L"mail.\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067.jp"},
      {"xn--ls8h.la", std::wstring(1, static_cast<wchar_t>(0x1F4A9)) + L".la"},
      // Other labels are widened byte for byte, whatever the code page says.
      {"b\xFC" "cher.xn--mnchen-3ya", L"b\u00FCcher.m\u00FCnchen"},
      {"\x80.example", L"\u0080.example"},
      {"host.example.", L"host.example"},
      {"", L""},
      {".", L""},
      {".a..b", L".a..b"},
      {"a.b.c.d.e.f.g.h.i.j", L"a.b.c.d.e.f.g.h"},
      {std::string(300, 'x') + ".com", std::wstring(255, L'x') + L".com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WideResult r = FromAce(c.name);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.length, c.expected.size());
  }
}

TEST_F(Idna, FromAceFailsTheWholeNameAndLeavesItWidened) {
  const WideResult r = FromAce("ok.xn--a-!.example");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IDNA_last_error(), kIdnaBadPunycodeInput);
  EXPECT_STREQ(IDNA_error_text(IDNA_last_error()), "Bad Punycode input");
  EXPECT_EQ(r.text, L"ok.xn--a-!.example");

  EXPECT_FALSE(FromAce("xn--99999999999").ok);
  EXPECT_EQ(IDNA_last_error(), kIdnaPunycodeOverflow);
  EXPECT_FALSE(FromAce("xn--en32g").ok);  // beyond U+10FFFF
  EXPECT_EQ(IDNA_last_error(), kIdnaBadPunycodeInput);
}

TEST_F(Idna, SuccessLeavesTheLastErrorAsItWas) {
  RecordBadInput();
  EXPECT_TRUE(FromAce("xn--mnchen-3ya.example").ok);
  EXPECT_TRUE(ToAce("b\xFC" "cher.example", 64).ok);
  EXPECT_EQ(IDNA_last_error(), kIdnaBadPunycodeInput);
}

TEST_F(Idna, FromAceNarrowWritesTheCodePageFormInPlace) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"xn--mnchen-3ya.example", "m\xFCnchen.example"},
      {"www.xn--bcher-kva.XN--BCHER-KVA", "www.b\xFC" "cher.XN--BCHER-KVA"},
      {"xn--lzg.example", "\x80.example"},  // the euro sign's Windows-1252 byte
      {"xn--egbpdaj6bu4bxfgehfvwxn.eg", std::string(17, '?') + ".eg"},
      {"xn--ls8h", "?"},  // above U+FFFF: no byte of its low 16 bits
      {"xn--.a.b.", "xn--.a.b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NarrowResult r = FromAceNarrow(c.name);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.length, c.expected.size());
  }

  const NarrowResult bad = FromAceNarrow("xn--mnchen-3ya.xn--a-!");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "xn--mnchen-3ya.xn--a-!");
  EXPECT_EQ(IDNA_last_error(), kIdnaBadPunycodeInput);
}

TEST_F(Idna, ToAceEncodesLabelsWithHighBytes) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"B\xFC" "cher.example", "xn--bcher-kva.example"},
      {"m\xFCnchen.example", "xn--mnchen-3ya.example"},
      {"www.B\xFC" "cher.M\xFCLLER.de", "www.xn--bcher-kva.xn--mller-kva.de"},
      {"\x80.example", "xn--lzg.example"},
      {"Example.COM", "Example.COM"},                   // plain labels keep their case
      {"xn--mnchen-3ya.b\xFC", "xn--mnchen-3ya.xn--b-eha"},  // and stay as they are
      {"host.example.", "host.example"},
      {"..", "."},
      {"", ""},
      {"a.b.c.d.e.f.g.h.i.j", "a.b.c.d.e.f.g.h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NarrowResult r = ToAce(c.name, 256);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.length, c.expected.size());
  }
}

TEST_F(Idna, ToAceFailsWhenTheResultDoesNotFitAndRecordsNoError) {
  const std::string idn = "B\xFC" "cher.example";  // 21 bytes as ACE
  const std::string plain = "plain.example";
  EXPECT_TRUE(ToAce(idn, 22).ok);
  EXPECT_TRUE(ToAce(plain, plain.size() + 1).ok);

  RecordBadInput();
  for (std::size_t size : {0u, 5u, 13u, 21u}) {
    SCOPED_TRACE(size);
    const NarrowResult r = ToAce(idn, size);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, idn);  // the name is left as it was
  }
  EXPECT_FALSE(ToAce(plain, plain.size()).ok);
  EXPECT_FALSE(ToAce("", 0).ok);
  EXPECT_EQ(IDNA_last_error(), kIdnaBadPunycodeInput);
}

TEST_F(Idna, ToAceReadsNoFurtherThanTheBuffer) {
  char name[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no terminator
  std::size_t size = sizeof name;
  EXPECT_FALSE(IDNA_convert_to_ACE(name, &size));
  EXPECT_EQ(size, sizeof name);
}

TEST_F(Idna, AceFormRoundTrips) {
  const std::string names[] = {"www.b\xFC" "cher.de", "\xE9t\xE9.fr", "stra\xDF" "e.at",
                               "plain.example"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const NarrowResult ace = ToAce(name, 256);
    ASSERT_TRUE(ace.ok);
    EXPECT_EQ(FromAceNarrow(ace.text).text, name);
  }
}

TEST_F(Idna, InitChoosesOnlyInstalledCodePages) {
  EXPECT_EQ(IDNA_code_page(), 1252u);
  ASSERT_TRUE(IDNA_init(28591));
  EXPECT_EQ(IDNA_code_page(), 28591u);

  IDNA_set_trace_func(nullptr);  // the failure trace fires at level 0
  EXPECT_FALSE(IDNA_init(932));
  EXPECT_EQ(IDNA_last_error(), kIdnaIllegalCodepage);
  EXPECT_STREQ(IDNA_error_text(kIdnaIllegalCodepage), "Illegal or no Codepage defined");
  EXPECT_EQ(IDNA_code_page(), 28591u);

  ASSERT_TRUE(IDNA_init(0));
  EXPECT_EQ(IDNA_code_page(), 1252u);
}

TEST_F(Idna, UnconvertibleByteShortensItsLabelAndRecordsTheSystemError) {
  ASSERT_TRUE(IDNA_init(20127));  // US-ASCII has no bytes above 0x7F
  const NarrowResult r = ToAce("ab\xFC" "cd.example", 64);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "xn--ab-.example");
  EXPECT_EQ(IDNA_last_error(), kIdnaCodepageConversion);
  EXPECT_EQ(IDNA_last_system_error(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_STREQ(IDNA_error_text(kIdnaCodepageConversion),
               "No mapping for the Unicode character exists in the target multi-byte code page.");

  // Characters the code page cannot show become its default character.
  EXPECT_EQ(FromAceNarrow("xn--mnchen-3ya").text, "m?nchen");
}

TEST_F(Idna, ErrorTexts) {
  const char* const texts[] = {"No error",
                               "Not initialised",
                               "No Punycode error",
                               "Bad Punycode input",
                               "Punycode output buf too small",
                               "Punycode arithmetic overflow",
                               "Mysterious Punycode encode result",
                               "Illegal or no Codepage defined"};
  for (int code = 0; code < 8; ++code) EXPECT_STREQ(IDNA_error_text(code), texts[code]) << code;
  EXPECT_STREQ(IDNA_error_text(42), "Unknown 42");
  EXPECT_STREQ(IDNA_error_text(-1), "Unknown -1");
}

TEST_F(Idna, TraceWritesPrefixedLinesUpToTheLevel) {
  g_trace.clear();
  IDNA_set_trace_func(CaptureTrace);
  IDNA_set_trace_level(3);
  ASSERT_TRUE(ToAce("B\xFC" "cher.example", 64).ok);
  EXPECT_NE(g_trace.find("idna("), std::string::npos);
  EXPECT_EQ(g_trace.rfind("idna(", 0), 0u);
  for (const char* line : {"split_labels: `B\xFC" "cher.example', 2 labels\n",
                           "): B -> u+0042\n", "): \xFC -> u+00FC\n",
                           "punycode_encode: status 0, out_len 9, out_buf `bcher-kva'\n",
                           "IDNA_convert_to_ACE: `xn--bcher-kva.example', 21 bytes\n"}) {
    EXPECT_NE(g_trace.find(line), std::string::npos) << line << "\nin:\n" << g_trace;
  }

  g_trace.clear();
  ASSERT_TRUE(FromAceNarrow("xn--BCHER-kva").ok);
  for (const char* line : {"): U+0042 -> B\n", "): u+00FC -> \xFC\n",
                           "punycode_decode: status 0, out_len 6, out_buf `B\xFC" "CHER'\n"}) {
    EXPECT_NE(g_trace.find(line), std::string::npos) << line << "\nin:\n" << g_trace;
  }

  g_trace.clear();
  IDNA_set_trace_level(1);
  ASSERT_TRUE(ToAce("B\xFC" "cher.example", 64).ok);
  EXPECT_EQ(g_trace, "");
  EXPECT_FALSE(ToAce("B\xFC" "cher.example", 10).ok);
  EXPECT_NE(g_trace.find("): input length exceeded\n"), std::string::npos) << g_trace;

  g_trace.clear();
  IDNA_set_trace_level(0);
  EXPECT_FALSE(IDNA_init(932));
  EXPECT_NE(g_trace.find("): IDNA_init: Illegal or no Codepage defined\n"), std::string::npos);

  g_trace.clear();
  IDNA_set_trace_level(2);
  ASSERT_TRUE(IDNA_init(0));
  EXPECT_NE(g_trace.find("OEM codepage 437\n"), std::string::npos) << g_trace;
  EXPECT_NE(g_trace.find("ACP-name 1252"), std::string::npos) << g_trace;
  EXPECT_NE(g_trace.find("IDNA_init: Using codepage 1252\n"), std::string::npos) << g_trace;

  g_trace.clear();
  IDNA_set_trace_func(nullptr);
  IDNA_set_trace_level(3);
  ASSERT_TRUE(ToAce("B\xFC" "cher.example", 64).ok);
  EXPECT_EQ(g_trace, "");
}

TEST_F(Idna, ConversionsFromManyThreadsKeepTheirOwnLabels) {
  const std::string names[] = {"www.xn--mnchen-3ya.example", "a.b.c.d.e.f.g.h",
                               "xn--bcher-kva.xn--lzg.de", "mail.xn--d9juau41awczczp.jp"};
  std::wstring expected[4];
  for (int i = 0; i < 4; ++i) expected[i] = FromAce(names[i]).text;

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        if (FromAce(names[t]).text != expected[t]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
