#include "platform/ui/view_message.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::ui {
namespace {

std::string Field(std::string_view bytes) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  return out.append(bytes);
}

std::string Kind(ViewMessageKind kind) { return Field(std::string(1, static_cast<char>(kind))); }

TEST(ViewMessageTest, DecodesOnlyTheFieldCountsOfEachKind) {
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"navigate", Kind(ViewMessageKind::Navigate) + Field("7") + Field("0") + Field("bkwh://x/"), true},
      {"navigate short a field", Kind(ViewMessageKind::Navigate) + Field("7") + Field("bkwh://x/"), false},
      {"load, address alone", Kind(ViewMessageKind::Load) + Field("res://m/html/1"), true},
      {"load, header without value", Kind(ViewMessageKind::Load) + Field("https://x/") + Field("FromApp"), false},
      {"swallow, nothing", Kind(ViewMessageKind::Swallow), true},
      {"swallow, key without Ctrl", Kind(ViewMessageKind::Swallow) + Field("78"), false},
      {"a swallowed key", Kind(ViewMessageKind::Key) + Field("65307") + Field("0"), true},
      {"a swallowed key without Ctrl", Kind(ViewMessageKind::Key) + Field("65307"), false},
      {"unknown kind", Field(std::string(1, '\x7F')) + Field("x"), false},
      {"kind of two bytes", Field("\x0A\x0A") + Field("x"), false},
      {"empty", "", false},
      {"length past the end", Kind(ViewMessageKind::Uri) + std::string("\x10\x00\x00\x00" "abc", 7), false},
      {"bytes after the last field", Kind(ViewMessageKind::Uri) + Field("a") + "\x01", false},
      {"field of no bytes", Kind(ViewMessageKind::Uri) + Field(""), true},
      {"outside, no fields", Kind(ViewMessageKind::Outside), true},
      {"outside with a field", Kind(ViewMessageKind::Outside) + Field("1"), false},
      {"print to a PDF", Kind(ViewMessageKind::PrintPdf) + Field("3"), true},
      {"print to a PDF naming a path", Kind(ViewMessageKind::PrintPdf) + Field("3") + Field("/tmp/r.pdf"), false},
      {"the printed PDF", Kind(ViewMessageKind::Printed) + Field("3") + Field("%PDF-1.4"), true},
      {"the printed PDF without its bytes", Kind(ViewMessageKind::Printed) + Field("3"), false},
      {"the view's hello", Kind(ViewMessageKind::Hello), true},
      {"a hello with a field", Kind(ViewMessageKind::Hello) + Field("1234"), false},
      {"a file writer", Kind(ViewMessageKind::Writer), true},
      {"print dialog", Kind(ViewMessageKind::PrintDialog) + Field("4"), true},
      {"save a file", Kind(ViewMessageKind::SaveFile) + Field("5") + Field("/tmp/r.html") + Field("<p>"), true},
      {"save a file without its bytes", Kind(ViewMessageKind::SaveFile) + Field("5") + Field("/tmp/r.html"), false},
      {"finished", Kind(ViewMessageKind::Finished) + Field("4") + Field("1"), true},
      {"finished without the answer", Kind(ViewMessageKind::Finished) + Field("4"), false},
      {"download refused", Kind(ViewMessageKind::Refused) + Field("http://x/a.bin"), true},
      {"download refused, two addresses", Kind(ViewMessageKind::Refused) + Field("a") + Field("b"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = DecodeViewMessage(c.bytes);
    EXPECT_EQ(message.has_value(), c.decodes);
    if (message) {
      EXPECT_EQ(EncodeViewMessage(*message), c.bytes);
    }
  }
}

TEST(ViewMessageTest, RefusesMoreFieldsThanTheLimit) {
  std::string bytes = Kind(ViewMessageKind::Swallow);
  for (std::size_t i = 0; i < kMaxViewMessageFields + 2; ++i) bytes += Field("1");
  EXPECT_FALSE(DecodeViewMessage(bytes).has_value());
}

TEST(ViewMessageTest, NumberFieldsAreDecimalDigitsAlone) {
  EXPECT_EQ(ViewNumberField("0"), 0u);
  EXPECT_EQ(ViewNumberField("9223372036854775807"), 9223372036854775807u);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "0x10", "9223372036854775808", "99999999999999999999"}) {
    EXPECT_FALSE(ViewNumberField(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::ui
