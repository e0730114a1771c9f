// RefPtr<T>: holds one reference of an object handed out through an
// interface with a Release method (RefCounted, the engine's and the module
// service's objects). The reference that an out-parameter or a factory gave
// is adopted, never added to; it is released when the holder goes.
#pragma once

#include <utility>

namespace platform {

template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  // Adopts the caller's reference of `object` (may be null).
  explicit RefPtr(T* object) : m_object(object) {}
  ~RefPtr() { Reset(); }
  RefPtr(RefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.m_object, nullptr));
    return *this;
  }
  RefPtr(const RefPtr&) = delete;
  RefPtr& operator=(const RefPtr&) = delete;

  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

  // Releases what is held and adopts `object`.
  void Reset(T* object = nullptr) {
    T* old = std::exchange(m_object, object);
    if (old != nullptr) old->Release();
  }
  // For an out-parameter that hands over a reference: releases what is held
  // and gives the slot to fill.
  T** Receive() {
    Reset();
    return &m_object;
  }
  // Hands the reference on to the caller.
  [[nodiscard]] T* Detach() { return std::exchange(m_object, nullptr); }

 private:
  T* m_object = nullptr;
};

}  // namespace platform
