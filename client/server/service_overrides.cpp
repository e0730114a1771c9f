#include "client/server/service_overrides.h"

#include <mutex>

namespace client::server {
namespace {

std::mutex& Lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

ServiceOverrides& Current() {
  static ServiceOverrides* current = new ServiceOverrides();
  return *current;
}

}  // namespace

void SetServiceOverrides(const ServiceOverrides& overrides) {
  std::lock_guard<std::mutex> hold(Lock());
  Current() = overrides;
}

ServiceOverrides GetServiceOverrides() {
  std::lock_guard<std::mutex> hold(Lock());
  return Current();
}

}  // namespace client::server
