// Named mutexes private to the logged-in user: the name given is followed by
// the user's name, so two users never share one, while every program of one
// user meets on the same mutex.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/win_types.h"

namespace platform {
class NamedMutex;
}

namespace common::sync {

// The base names the programs use.
inline constexpr const char* kExecutionMutexName = "VESPRO_ExecutionMutex";
inline constexpr const char* kSessionMutexName = "VESPRO_SessionMutex";
inline constexpr const char* kUpdateNotifyMutexName = "VESPRO_UpdateNotifyMutex";
inline constexpr const char* kDisablementMutexName = "VESPRO_DisablementMutex";
inline constexpr const char* kThreadTrackMutexName = "VESPRO_ThreadTrackMutex";

// One user's mutex with a "held" mark. The mark belongs to the object, not to
// a thread: it records that this object took the mutex, and Unlock releases
// only what the mark records.
class UserNamedMutex {
 public:
  // `baseName` is ANSI (Windows-1252) text. Creates the mutex or opens it;
  // not taken. When that fails every wait fails.
  explicit UserNamedMutex(std::string_view baseName);
  // Unlock, then closes the mutex.
  ~UserNamedMutex();
  UserNamedMutex(const UserNamedMutex&) = delete;
  UserNamedMutex& operator=(const UserNamedMutex&) = delete;

  // Waits without limit and sets the held mark whatever the outcome. True
  // only for a normal success: false also when the mutex was abandoned by a
  // holder that ended (the caller holds it then, and what it guards may be
  // half-changed) and when the mutex could not be made.
  bool Lock();
  // Waits at most 1 ms. True, with the held mark set, when the mutex was
  // taken, also from an abandoning holder; the mark is unchanged otherwise.
  bool TryLock();
  // When the held mark is set: releases the mutex and clears the mark.
  void Unlock();
  bool IsLocked() const { return m_held.load(); }
  // For a thread that waits, up to `ms`, for another thread's hold on this
  // object to end. When the held mark is set it waits for the mutex; once it
  // gets it, it releases that and the object's own hold (if the calling
  // thread is the holder) and clears the mark. On time-out the holder keeps
  // its hold and the mark. Always false.
  bool WaitAndUnlock(DWORD ms);

  // The full name: the base name followed directly by the user name.
  const std::wstring& name() const { return m_name; }

 private:
  std::wstring m_name;
  std::unique_ptr<platform::NamedMutex> m_mutex;  // null when it could not be made
  std::atomic<bool> m_held{false};
  std::atomic<std::thread::id> m_holder{};
};

}  // namespace common::sync
