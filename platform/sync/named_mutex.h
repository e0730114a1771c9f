// A Win32-style named mutex shared by every process of one user.
//
// The mutex is owned by a thread: the owner may take it again (each wait
// needs its own release), and only the owner can release it. When the owning
// thread or its whole process ends without releasing it, the next waiter gets
// it with WAIT_ABANDONED and owns it from then on, as on Windows. Also as
// there, the mutex lives while some process has it open: a name that no
// other process has open starts afresh, unowned and not abandoned.
//
// Each name is a small file in the calling user's private runtime folder
// ("<runtime>/mutex"), so two users never share a mutex and other users
// cannot reach one. Any name is accepted: characters that could leave that
// folder or clash with a folder entry are escaped in the file name.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform {

class NamedMutex {
 public:
  // Creates the mutex of the calling user with this name, or opens it when
  // it exists. Not owned afterwards. IsValid() tells whether it worked.
  explicit NamedMutex(std::wstring_view name);
  // Closes this handle. A hold that the calling thread still has is kept
  // until it is released or the thread ends (then the mutex is abandoned).
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool IsValid() const { return m_shared != nullptr; }

  // Waits up to `ms` (0 only tries, INFINITE has no limit) for ownership.
  // WAIT_OBJECT_0 or WAIT_ABANDONED: the calling thread owns the mutex once
  // more. WAIT_TIMEOUT, or WAIT_FAILED for an invalid handle.
  DWORD Wait(DWORD ms);

  // Gives up one hold of the calling thread. False when the calling thread
  // does not own the mutex (nothing changes then).
  bool Release();

  // The name of the file in the user's mutex folder that holds the mutex of
  // `name`; empty when the name is too long to be a file name.
  static std::string FileNameFor(std::wstring_view name);

  // This process's view of one mutex file, shared by its handles.
  struct Mapping;

 private:
  Mapping* m_shared = nullptr;
};

// The Windows user name of the calling process: its user's login name, or
// empty text when the user has no name.
std::wstring CurrentUserName();

}  // namespace platform
