#include "common/sync/request_id.h"

#include <cstdlib>
#include <mutex>

namespace common::sync {
namespace {

constexpr std::uint32_t kCounterLimit = 65000;

// One lock for every generator: srand() and rand() share the C library's one
// generator state, so a seed and its draw must not be split by another seed.
std::mutex& DrawLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::int32_t RequestIdGenerator::Next() {
  std::lock_guard guard(DrawLock());
  if (++counter_ > kCounterLimit) counter_ = 1;
  std::srand(static_cast<unsigned>(lastId_));
  // rand() may return INT_MAX here (the C library's RAND_MAX), so the + 1 is
  // done in 64 bits.
  std::int64_t random = (static_cast<std::int64_t>(std::rand()) + 1) % 99;
  lastId_ = static_cast<std::int32_t>(counter_ * 100 + random);
  return lastId_;
}

std::int32_t RequestId() {
  static RequestIdGenerator generator;
  return generator.Next();
}

}  // namespace common::sync
