// ThreadOwnReference: a reference to a shared object whose count is kept
// apart from the object's own.
//
// A shared_ptr copied on every thread counts on one line that every copy
// and every release writes. A thread that keeps an object for many uses
// (a generation of lists, a process-wide manager) holds instead an alias of
// a holder made for it alone: copies made from it count on the holder, and
// the object lives while any holder does.
#pragma once

#include <memory>
#include <utility>

namespace platform {

// An alias of `shared` (null for null) whose copies share a new count.
template <typename T>
std::shared_ptr<T> ThreadOwnReference(std::shared_ptr<T> shared) {
  if (!shared) return nullptr;
  T* object = shared.get();
  auto holder = std::make_shared<std::shared_ptr<T>>(std::move(shared));
  return std::shared_ptr<T>(std::move(holder), object);
}

}  // namespace platform
