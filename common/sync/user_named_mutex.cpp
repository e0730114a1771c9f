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
    : m_name(platform::text::Cp1252ToWide(baseName) + UserPart()) {
  auto mutex = std::make_unique<platform::NamedMutex>(m_name);
  if (mutex->IsValid()) m_mutex = std::move(mutex);
}

UserNamedMutex::~UserNamedMutex() { Unlock(); }

bool UserNamedMutex::Lock() {
  DWORD result = m_mutex ? m_mutex->Wait(INFINITE) : WAIT_FAILED;
  m_holder = std::this_thread::get_id();
  m_held = true;
  return result == WAIT_OBJECT_0;
}

bool UserNamedMutex::TryLock() {
  if (!m_mutex) return false;
  DWORD result = m_mutex->Wait(1);
  // An abandoned mutex is taken all the same. Reporting it as not taken would
  // leave it held with no mark to release it, and since the mutex outlives a
  // crashed holder's process, a crash would lock every later caller out.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return false;
  m_holder = std::this_thread::get_id();
  m_held = true;
  return true;
}

void UserNamedMutex::Unlock() {
  if (!m_held.exchange(false)) return;
  if (m_mutex) m_mutex->Release();
}

bool UserNamedMutex::WaitAndUnlock(DWORD ms) {
  if (!m_held) return false;
  if (!m_mutex) {
    m_held = false;
    return false;
  }
  DWORD result = m_mutex->Wait(ms);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    // The holder still owns it; only its own Unlock can release it.
    return false;
  }
  m_mutex->Release();
  if (m_held.exchange(false) && m_holder.load() == std::this_thread::get_id()) {
    m_mutex->Release();  // the calling thread's own earlier hold
  }
  return false;
}

}  // namespace common::sync
