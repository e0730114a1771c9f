// NoDestructor<T>: a function-local static that is built on first use and
// never destroyed, for process-wide tables that threads may still reach while
// the process exits. Says so in one word instead of a leaked `new`.
//
//   static NoDestructor<Registry> registry;
//   registry->Add(...);
#pragma once

#include <new>
#include <utility>

namespace platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(m_storage)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(m_storage)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace platform
