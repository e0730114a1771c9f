#include "platform/debug/output_debug_string.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

using platform::debug::DebugOutputCapture;
using platform::debug::kDebugOutputVariable;

TEST(OutputDebugString, NewestCaptureTakesTheTextAndTheOlderOneComesBack) {
  DebugOutputCapture outer;
  OutputDebugStringW(L"one\n");
  {
    DebugOutputCapture inner;
    OutputDebugStringW(L"two");
    OutputDebugStringA("caf\xE9");  // Windows-1252
    OutputDebugStringW(nullptr);
    EXPECT_EQ(inner.Texts(), (std::vector<std::wstring>{L"two", L"caf\u00E9", L""}));
  }
  OutputDebugStringW(L"three");
  EXPECT_EQ(outer.Texts(), (std::vector<std::wstring>{L"one\n", L"three"}));
}

TEST(OutputDebugString, WithTheVariableSetTextGoesToStandardErrorAsOneLine) {
  setenv(kDebugOutputVariable, "1", 1);
  testing::internal::CaptureStderr();
  OutputDebugStringW(L"loader: \u00FC text\n");
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv(kDebugOutputVariable);
  EXPECT_EQ(err.rfind("[debug] ", 0), 0u) << err;
  const std::string tail = "]: loader: \xC3\xBC text\n";
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

}  // namespace
