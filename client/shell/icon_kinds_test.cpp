#include "client/shell/icon_kinds.h"

#include <gtest/gtest.h>

#include "platform/resources/resource_module.h"

namespace {

TEST(IconKindsTest, EachKindHasItsIconInTheBundleAndOthersNone) {
  const int ids[] = {128, 168, 133, 155, 131, 132, 130, 156};
  for (int kind = 0; kind < 8; ++kind) EXPECT_EQ(IconIdForKind(kind), ids[kind]) << kind;
  for (int kind : {-1, 8, 100}) EXPECT_EQ(IconIdForKind(kind), 0) << kind;

  EXPECT_TRUE(IconFileForKind(kIconKindFiltering).empty());  // no bundle loaded yet
  platform::resources::SetModuleSearchFolder(KS_RESOURCE_MODULES_DIR);
  platform::resources::SetCurrentModule(platform::resources::ResourceModule::Load("ksdloc_en-US"));
  for (int kind = 0; kind < 8; ++kind) {
    const std::filesystem::path file = IconFileForKind(kind);
    EXPECT_EQ(file.filename(), std::to_string(IconIdForKind(kind)) + ".png") << kind;
  }
  EXPECT_TRUE(IconFileForKind(8).empty());
  platform::resources::SetCurrentModule(nullptr);
}

}  // namespace
