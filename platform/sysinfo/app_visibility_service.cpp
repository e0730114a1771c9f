#include "platform/sysinfo/app_visibility_service.h"

#include <mutex>

namespace platform::sysinfo {
namespace {

std::mutex g_lock;
AppVisibilityFactory g_factory;

}  // namespace

std::unique_ptr<AppVisibilityService> CreateAppVisibilityService() {
  AppVisibilityFactory factory;
  {
    std::lock_guard guard(g_lock);
    factory = g_factory;
  }
  if (factory) return factory();
  return nullptr;
}

void SetAppVisibilityFactoryForTesting(AppVisibilityFactory factory) {
  std::lock_guard guard(g_lock);
  g_factory = std::move(factory);
}

}  // namespace platform::sysinfo
