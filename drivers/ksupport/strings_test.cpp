// Counted strings, the bounded primitives and the wide formatter.
#include <string>
#include <vector>

#include "drivers/ksupport/format_wide.h"
#include "drivers/ksupport/kernel_string.h"
#include "drivers/ksupport/library_test_fixture.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/wide_string.h"

namespace ksupport {
namespace {

class Strings : public LibraryTest {};

std::u16string Format(SIZE_T capacity, const char16_t* format, std::vector<FormatArg> args, SIZE_T* needed = nullptr) {
  std::vector<WCHAR> buffer(capacity + 1, u'#');
  SIZE_T n = FormatWideString(buffer.data(), capacity, format, args);
  if (needed != nullptr) *needed = n;
  return capacity == 0 ? std::u16string() : std::u16string(buffer.data());
}

TEST_F(Strings, FormatterConversions) {
  struct Case {
    const char16_t* format;
    std::vector<FormatArg> args;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"%5.2d", {7}, u"   07"},
      {u"%-4s|", {u"ab"}, u"ab  |"},
      {u"%d %i %u", {-5, 2147483647, -1}, u"-5 2147483647 4294967295"},
      {u"%+d % d %05d %-5d|", {3, 3, -42, 9}, u"+3  3 -0042 9    |"},
      {u"%x %X %#x %#o %o", {255, 255, 255, 8, 0}, u"ff FF 0xff 010 0"},
      {u"%I64x %llx %hd %I8u", {0x123456789ULL, -1LL, 65537, 257}, u"123456789 ffffffffffffffff 1 1"},
      {u"%p", {static_cast<const void*>(reinterpret_cast<void*>(0xABC))}, u"0000000000000abc"},
      {u"%*d|%.*s", {-4, 1, 2, u"xyz"}, u"1   |xy"},
      {u"%hs %S", {"narrow", "also"}, u"narrow also"},
      {u"%s", {static_cast<const char16_t*>(nullptr)}, u"(null)"},
      {u"100%% %q%d", {5}, u"100% 5"},
      {u"%c%C%hc", {u'A', 'B', 'C'}, u"ABC"},
      {u"%I32c", {0x1F600}, u"\xD83D\xDE00"},
      {u"%c", {0x1F600}, u"\xF600"},  // cut to 16 bits
      {u"%I64c", {0x110000LL}, u"\xFFFF"},
      {u"%d", {}, u""},                 // no argument: nothing written
      {u"%d", {u"text"}, u""},          // wrong kind: nothing written
  };
  for (const Case& c : cases) {
    SIZE_T needed = 0;
    EXPECT_EQ(Format(64, c.format, c.args, &needed), c.expected) << "case " << (&c - cases);
    EXPECT_EQ(needed, c.expected.size());
  }
}

TEST_F(Strings, FormatterCountsWhatDoesNotFit) {
  SIZE_T needed = 0;
  EXPECT_EQ(Format(4, u"%s", {u"abcdef"}, &needed), u"abc");
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(Format(1, u"%s", {u"abcdef"}, &needed), u"");
  EXPECT_EQ(needed, 6u);
  // A huge width is counted, not written out one by one.
  EXPECT_EQ(Format(3, u"%2000000000d", {1}, &needed), u"  ");
  EXPECT_EQ(needed, 2000000000u);
  // %n writes the count so far, never more bytes than its argument has.
  short small = 0;
  LONGLONG wide = 0;
  Format(16, u"abc%n%s%lln", {FormatArg::CountInto(&small), u"de", FormatArg::CountInto(&wide)});
  EXPECT_EQ(small, 3);
  EXPECT_EQ(wide, 5);
}

TEST_F(Strings, FormatAndAllocateFitsAnyLength) {
  for (SIZE_T length : {SIZE_T{0}, SIZE_T{10}, SIZE_T{149}, SIZE_T{150}, SIZE_T{400}}) {
    std::u16string text(length, u'z');
    WCHAR* made = FormatAllocated(u"APRS:%x/%s", 0x1A2B, text.c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::u16string(made), u"APRS:1a2b/" + text);
    WideFree(made);
  }
  kernel().FailAllocations(kTagDefault, 1);
  EXPECT_EQ(FormatAllocated(u"%d", 1), nullptr);
}

TEST_F(Strings, KernelStringKeepsItsTerminatorAndBounds) {
  KernelString s(PagedPool);
  EXPECT_TRUE(s.Assign(u"\\Registry\\Machine"));
  EXPECT_TRUE(s.Append(u"\\System"));
  EXPECT_EQ(std::u16string(s.Text()), u"\\Registry\\Machine\\System");
  EXPECT_EQ(s.LengthBytes(), 2 * 24);
  EXPECT_EQ(s.At(1), u'R');
  EXPECT_EQ(s.At(1000), 0);
  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_TRUE(s.Assign(empty));
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.Text()[0], 0);
  // A length that a counted string cannot hold is refused, the text kept.
  EXPECT_TRUE(s.Assign(u"abc"));
  EXPECT_FALSE(s.Grow(0xFFFF));
  EXPECT_EQ(std::u16string(s.Text()), u"abc");
  // Reserving again frees the buffer it had.
  EXPECT_TRUE(s.Reserve(10));
  EXPECT_TRUE(s.Reserve(20));
  EXPECT_EQ(kernel().OutstandingBlocks(kTagDefault), 1u);
  // An allocation failure while appending leaves an empty string.
  EXPECT_TRUE(s.Assign(u"abc"));
  kernel().FailAllocations(kTagDefault, 1);
  EXPECT_FALSE(s.Append(u"a longer tail than the capacity"));
  EXPECT_TRUE(s.Empty());
}

TEST_F(Strings, BoundedPrimitives) {
  WCHAR buffer[6];
  EXPECT_EQ(WideCopy(buffer, 6, u"abcdefgh"), 5u);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(WideCopy(buffer, 3, u"xy"), 2u);
  EXPECT_EQ(WideAppend(buffer, 6, u"1234"), 5u);
  EXPECT_EQ(std::u16string(buffer), u"xy123");
  EXPECT_EQ(WideCopy(nullptr, 6, u"x"), 0u);
  EXPECT_EQ(WideCopy(buffer, 0, u"x"), 0u);
  // Overlapping copy moves safely.
  WCHAR overlap[8] = u"abcdef";
  WideCopy(overlap + 1, 7, overlap);
  EXPECT_EQ(std::u16string(overlap), u"aabcdef");
  const WCHAR* path = u"a\\b\\c";
  EXPECT_EQ(WideFindLastChar(path, u'\\', 10), path + 3);
  EXPECT_EQ(WideFindLastChar(path, u'\\', 2), path + 1);
  EXPECT_EQ(WideFindChar(path, u'x'), nullptr);
  char narrow[5] = "ab";
  EXPECT_EQ(AsciiAppend(narrow, 5, "cdef"), 4u);
  EXPECT_EQ(std::string(narrow), "abcd");
  WCHAR widened[4];
  EXPECT_EQ(AsciiWiden(widened, 4, "NDIS"), 3u);
  EXPECT_EQ(std::u16string(widened), u"NDI");
  EXPECT_EQ(AsciiCompareWide("NDIS", u"NDIS"), 0);
  EXPECT_LT(AsciiCompareWide("NDIR", u"NDIS"), 0);
  EXPECT_EQ(WideUpper(u'q'), u'Q');
  EXPECT_EQ(WideUpper(u'\u00e9'), u'\u00e9');
  WCHAR* allocated = WideAllocate(4);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated[0], 0);
  WideFree(allocated);
  WideFree(nullptr);
}

}  // namespace
}  // namespace ksupport
