#include "common/fieldtext/prefs_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/fieldtext/prefs_value.h"

namespace common::fieldtext {
namespace {

TEST(ExtractPrefsValueTest, FindsTheFirstKeyAndReadsUpToBr) {
  const struct {
    const wchar_t* key;
    const wchar_t* text;
    const wchar_t* value;
  } cases[] = {
      {L"|catmask|", L"|catmask|101<BR>", L"101"},
      {L"|b|", L"|a|1<BR>junk|b|2<BR>|c|3<BR>", L"2"},
      {L"|a|", L"|a|first<BR>|a|second<BR>", L"first"},
      {L"|a|", L"|A|upper<BR>", L""},            // keys match case-sensitively
      {L"|a|", L"|b|1<BR>", L""},                // missing
      {L"|a|", L"|a|no end", L""},               // no <BR> after the key
      {L"|a|", L"|a|<BR>", L""},                 // empty value
      {L"|a|", L"|a|x|y<BR>", L"x|y"},           // a bar inside the value
      {L"|a|", L"text ends in |a|", L""},
      {L"|a|", L"|a|", L""},
      {L"|b|", L"|x|see |b|old<BR>|b|new<BR>", L"old"},  // found inside an earlier value
      {L"|a|", L"|a|two<br>lines<BR>", L"two<br>lines"},  // <BR> matches exactly
      {L"", L"|a|1<BR>", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractPrefsValue(c.key, c.text), c.value) << c.key << " in " << c.text;
  }
}

TEST(PrefsTextTest, GettersReadTheValue) {
  const struct {
    const wchar_t* value;
    std::int32_t asInt;
    bool asBool;
    double asDouble;
  } cases[] = {
      {L"42", 42, false, 42.0},
      {L"  -17x", -17, false, -17.0},
      {L"+5", 5, false, 5.0},
      {L"3.25", 3, false, 3.25},
      {L"-1e3z", -1, false, -1000.0},
      {L"Y", 0, true, 0.0},
      {L"Yes", 0, true, 0.0},
      {L"y", 0, false, 0.0},
      {L"N", 0, false, 0.0},
      {L" Y", 0, false, 0.0},
      {L"", 0, false, 0.0},
      {L"99999999999", 2147483647, false, 99999999999.0},
      {L"-99999999999", -2147483647 - 1, false, -99999999999.0},
  };
  for (const auto& c : cases) {
    PrefsText prefs;
    prefs.Assign(std::wstring(L"|other|9<BR>|k|") + c.value + L"<BR>");
    EXPECT_EQ(prefs.GetString(L"|k|"), c.value);
    EXPECT_EQ(prefs.GetInt(L"|k|"), c.asInt) << c.value;
    EXPECT_EQ(prefs.GetBool(L"|k|"), c.asBool) << c.value;
    EXPECT_DOUBLE_EQ(prefs.GetDouble(L"|k|"), c.asDouble) << c.value;
  }
}

TEST(PrefsTextTest, MissingKeyOrMissingBrReadsAsEmpty) {
  for (const wchar_t* text : {L"", L"|blocking|Y", L"|blocking|<BR>", L"|other|Y<BR>"}) {
    PrefsText prefs;
    prefs.Assign(text);
    EXPECT_EQ(prefs.GetString(L"|blocking|"), L"") << text;
    EXPECT_EQ(prefs.GetInt(L"|blocking|"), 0) << text;
    EXPECT_FALSE(prefs.GetBool(L"|blocking|")) << text;
    EXPECT_EQ(prefs.GetDouble(L"|blocking|"), 0.0) << text;
  }
  PrefsText prefs;
  prefs.Assign(L"|blocking|Y<BR>");
  EXPECT_TRUE(prefs.GetBool(L"|blocking|"));
  EXPECT_FALSE(prefs.GetBool(L"|blocked|"));
}

TEST(PrefsTextTest, AssignReplacesTheText) {
  PrefsText prefs;
  EXPECT_EQ(prefs.Text(), L"");
  prefs.Assign(L"|a|1<BR>");
  prefs.Assign(L"|b|2<BR>");
  EXPECT_EQ(prefs.GetInt(L"|a|"), 0);
  EXPECT_EQ(prefs.GetInt(L"|b|"), 2);
}

TEST(PrefsTextTest, Mask64SetsTheBitsOfTheOnes) {
  std::wstring bits64(64, L'0');
  bits64[0] = bits64[5] = bits64[63] = L'1';
  bits64[7] = L'x';  // only "1" sets a bit
  bits64[8] = L'2';
  const struct {
    std::wstring value;
    std::uint64_t mask;
  } cases[] = {
      {bits64, (1ull << 0) | (1ull << 5) | (1ull << 63)},
      {bits64 + L"1111", (1ull << 0) | (1ull << 5) | (1ull << 63)},  // beyond 64 is ignored
      {bits64.substr(0, 63), (1ull << 0) | (1ull << 5)},              // bit 63 clear
      {std::wstring(63, L'1'), ~0ull >> 1},
      {std::wstring(64, L'0'), 0},
  };
  for (const auto& c : cases) {
    PrefsText prefs;
    prefs.Assign(L"|catmask|" + c.value + L"<BR>");
    EXPECT_EQ(prefs.GetMask64(L"|catmask|"), c.mask) << c.value.size();
  }
}

TEST(PrefsTextTest, Mask64OfAShortValueRaisesInvalidArgument) {
  for (const std::wstring& text : {L"|catmask|" + std::wstring(62, L'1') + L"<BR>", std::wstring(L"|catmask|<BR>"),
                                  std::wstring(L"|other|1<BR>"), L"|catmask|" + std::wstring(70, L'1')}) {
    PrefsText prefs;
    prefs.Assign(text);
    try {
      prefs.GetMask64(L"|catmask|");
      ADD_FAILURE() << "no error for " << text;
    } catch (const PrefsValueError& e) {
      EXPECT_EQ(e.code(), E_INVALIDARG);
    }
  }
}

}  // namespace
}  // namespace common::fieldtext
