#include "client/shell/icon_kinds.h"

#include "platform/resources/resource_module.h"

int IconIdForKind(int kind) {
  static constexpr int kIds[] = {128, 168, 133, 155, 131, 132, 130, 156};
  return kind >= 0 && kind < static_cast<int>(std::size(kIds)) ? kIds[kind] : 0;
}

std::filesystem::path IconFileForKind(int kind) {
  const int id = IconIdForKind(kind);
  const auto module = platform::resources::CurrentModule();
  if (id == 0 || module == nullptr) return {};
  return module->Find(platform::resources::kTypeIcon, id);
}
