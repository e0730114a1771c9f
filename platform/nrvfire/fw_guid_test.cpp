#include "platform/nrvfire/fw_guid.h"

#include <gtest/gtest.h>

#include "platform/nrvfire/fw_ids.h"

namespace NrvFire {
namespace {

TEST(FwGuid, FormatsAndParsesTheBracedForm) {
  EXPECT_EQ(FormatGuid(IID_IStreamInspectSink), L"{25601108-CD71-44D1-9539-F3819F500E43}");
  GUID parsed{};
  ASSERT_TRUE(ParseGuid(L"{25601108-cd71-44d1-9539-f3819f500e43}", &parsed));
  EXPECT_EQ(parsed, IID_IStreamInspectSink);
  ASSERT_TRUE(ParseGuid(std::string_view("44EEFC7C-A76A-4AF4-ABD9-C933CAB67361"), &parsed));
  EXPECT_EQ(parsed, IID_IPolicyManager);
}

TEST(FwGuid, RefusesAnythingElseAndLeavesTheTargetAlone) {
  const GUID before = IID_IPolicyManager;
  for (const wchar_t* text : {L"", L"{}", L"{25601108-CD71-44D1-9539-F3819F500E4}", L"{25601108-CD71-44D1-9539-F3819F500E43",
                              L"25601108+CD71-44D1-9539-F3819F500E43", L"{2560110G-CD71-44D1-9539-F3819F500E43}",
                              L"(25601108-CD71-44D1-9539-F3819F500E43)"}) {
    GUID guid = before;
    EXPECT_FALSE(ParseGuid(std::wstring_view(text), &guid)) << text;
    EXPECT_EQ(guid, before);
  }
}

}  // namespace
}  // namespace NrvFire
