// The client's load of its resource bundle ("ksdloc_" and a language part)
// for the locale the product is set to: the whole locale, then its
// two-letter language, then English; up to three rounds a second apart, as
// the bundle may be being installed while the client starts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/shell/bundle_candidates.h"
#include "platform/base/win_types.h"
#include "platform/resources/resource_module.h"

namespace client::shell {

struct BundleLoadHooks {
  // Loads a module by name; ResourceModule::Load by default.
  std::function<std::shared_ptr<const platform::resources::ResourceModule>(const std::string&)> load;
  // Waits between rounds; Sleep by default.
  std::function<void(DWORD ms)> sleep;
};

// Up to three rounds; null when no round loaded a bundle. Writes the
// start-up's log lines for the locale.
std::shared_ptr<const platform::resources::ResourceModule> LoadResourceBundle(const std::wstring& locale,
                                                                              BundleLoadHooks hooks = {});

}  // namespace client::shell
