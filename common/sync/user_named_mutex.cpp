#include "common/sync/user_named_mutex.h"

#include "platform/sync/named_mutex.h"
#include "platform/text/codec.h"

namespace common::sync {
namespace {

// The user name is read into a buffer of this many characters, terminator
// included; a longer name counts as no name.
constexpr std::size_t kUserNameBuffer = 512;

std::wstring UserPart() {
  std::wstring user = platform::CurrentUserName();
  return user.size() < kUserNameBuffer ? user : std::wstring();
}

}  // namespace

UserNamedMutex::UserNamedMutex(std::string_view baseName)
    : name_(platform::text::Cp1252ToWide(baseName) + UserPart()) {
  auto mutex = std::make_unique<platform::NamedMutex>(name_);
  if (mutex->IsValid()) mutex_ = std::move(mutex);
}

UserNamedMutex::~UserNamedMutex() { Unlock(); }

bool UserNamedMutex::Lock() {
  DWORD result = mutex_ ? mutex_->Wait(INFINITE) : WAIT_FAILED;
  holder_ = std::this_thread::get_id();
  held_ = true;
  return result == WAIT_OBJECT_0;
}

bool UserNamedMutex::TryLock() {
  if (!mutex_) return false;
  DWORD result = mutex_->Wait(1);
  // An abandoned mutex is taken all the same. Reporting it as not taken would
  // leave it held with no mark to release it, and since the mutex outlives a
  // crashed holder's process, a crash would lock every later caller out.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return false;
  holder_ = std::this_thread::get_id();
  held_ = true;
  return true;
}

void UserNamedMutex::Unlock() {
  if (!held_.exchange(false)) return;
  if (mutex_) mutex_->Release();
}

bool UserNamedMutex::WaitAndUnlock(DWORD ms) {
  if (!held_) return false;
  if (!mutex_) {
    held_ = false;
    return false;
  }
  DWORD result = mutex_->Wait(ms);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    // The holder still owns it; only its own Unlock can release it.
    return false;
  }
  mutex_->Release();
  if (held_.exchange(false) && holder_.load() == std::this_thread::get_id()) {
    mutex_->Release();  // the calling thread's own earlier hold
  }
  return false;
}

}  // namespace common::sync
