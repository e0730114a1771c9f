#include "common/loader/module_names.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformFileName, MapsTheLastComponentOnly) {
  const struct {
    const wchar_t* name;
    const wchar_t* expected;
  } cases[] = {
      {L"nrvqmxa.dll", L"libnrvqmxa.so"},
      {L"nrvbkwcore.dll", L"libnrvbkwcore.so"},
      {L"ksd.exe", L"ksd"},
      {L"ZrkReset.exe", L"ZrkReset"},
      {L"NrvFwCtl.DLL", L"libNrvFwCtl.so"},
      {L"Setup.EXE", L"Setup"},
      {L"/opt/norvane/nrvkvga.dll", L"/opt/norvane/libnrvkvga.so"},
      {L"C:\\Program Files\\x.dll", L"C:\\Program Files\\libx.so"},
      {L"/dir.dll/name", L"/dir.dll/name"},
      {L"libfoo.so", L"libfoo.so"},
      {L"tool", L"tool"},
      {L".dll", L".dll"},
      {L"/x/.exe", L"/x/.exe"},
      {L"", L""},
      {L"a.dll.bak", L"a.dll.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::loader::PlatformFileName(c.name), c.expected) << c.name;
}

}  // namespace
