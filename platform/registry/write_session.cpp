#include "platform/registry/write_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/registry/hive.h"
#include "platform/registry/key_store.h"

namespace platform::registry {
namespace {

constexpr const char* kLockFile = "@lock";
// How long root waits for a user who holds the lock of their own hive.
constexpr int kForeignLockWaitMs = 2000;

bool LockWithin(int fd, int waitMs) {
  for (int waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= waitMs) return false;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

bool Lock(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

LSTATUS WriteSession::Begin(const Hive& hive) {
  End();
  LSTATUS st = hive.OpenRoot(true, m_root);
  if (st != ERROR_SUCCESS) return st;
  int fd =
      openat(m_root.Get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return StatusFromErrno(errno, ERROR_CANTWRITE);
  m_lock.Reset(fd);
  struct stat lockStat {};
  if (fstat(fd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) return ERROR_CANTWRITE;
  if (lockStat.st_uid != hive.owner() && !hive.Adopt(fd)) {
    m_lock.Reset();
    return ERROR_CANTWRITE;
  }
  if (hive.foreign() ? !LockWithin(fd, kForeignLockWaitMs) : !Lock(fd)) {
    m_lock.Reset();
    return ERROR_TIMEOUT;
  }
  bool created = false;
  st = OpenGenerationFile(m_root.Get(), hive.FileMode(), hive.owner(), m_generation, created);
  if (st != ERROR_SUCCESS) {
    m_lock.Reset();
    return st;
  }
  if (created && !hive.Adopt(m_generation.Get())) {
    m_generation.Reset();
    m_lock.Reset();
    return ERROR_CANTWRITE;
  }
  m_counters = ReadGeneration(m_generation.Get());
  if (m_counters.begun != m_counters.ended) {
    RemoveLeftovers(m_root.Get());
    m_counters.ended = m_counters.begun;
  }
  ++m_counters.begun;
  WriteGeneration(m_generation.Get(), m_counters);
  m_active = true;
  return ERROR_SUCCESS;
}

void WriteSession::End() {
  if (m_active) {
    m_counters.ended = m_counters.begun;
    WriteGeneration(m_generation.Get(), m_counters);
    m_active = false;
  }
  m_generation.Reset();
  m_lock.Reset();
  m_root.Reset();
}

}  // namespace platform::registry
