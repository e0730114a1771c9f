#include "client/usagelog/log_reason_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace client::usagelog {
namespace {

TEST(LogReasonTextTest, CategoryFieldsBecomeTheirNames) {
  const auto names = [](int id) -> std::wstring {
    if (id == 643) return L"Allowed by override";
    if (id == 644) return L"Blocked by override";
    if (id == 645) return L"Keyword";
    if (id == 802) return L"Games ";  // trailing blanks are trimmed
    if (id == 801) return L"Adult";
    if (id == 844) return L"Bit 36";
    if (id == 838) return L"Bit 49";
    return L"";
  };
  const struct {
    std::wstring field;
    bool flag;
    std::wstring text;
  } cases[] = {
      {L"ovr", true, L"Allowed by override"},
      {L"ovr", false, L"Blocked by override"},
      {L"OVR", true, L""},  // the words compare with case
      {L"kwd", true, L"Keyword"},
      {L"kwd", false, L"Blocked by override"},
      {L"2", false, L"Games"},
      {L"3", false, L"Adult, Games"},
      {L"34359738370", false, L"Games,"},  // bits 1 and 35: bit 35 has no name, only its separator
      {std::to_wstring((std::int64_t{1} << 36) | (std::int64_t{1} << 49)), false, L"Bit 36, Bit 49"},
      {L"0", false, L""},
      {L"", false, L""},
      // Every bit: unnamed bits add their separator to the one before.
      {L"-1", false, L"Adult, Games,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,, Bit 36,,,,,,,,,,,,, Bit 49,,,,,,,,,,,,,,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLogReasonText(c.field, c.flag, names), c.text) << testing::PrintToString(c.field);
  }
}

}  // namespace
}  // namespace client::usagelog
