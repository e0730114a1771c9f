#include "platform/sync/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"

#if defined(__SANITIZE_THREAD__)
#define KS_NAMED_MUTEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_NAMED_MUTEX_TSAN 1
#endif
#endif
#ifdef KS_NAMED_MUTEX_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

// The layout of a mutex file. `magic` is set last, so a file whose creator
// died half-way through is initialised again by the next opener.
//
// `owner` and `depth` repeat what the mutex knows, so that a release by a
// thread that does not own it is refused here instead of being tried on the
// mutex; only the owning thread writes them, while it holds the mutex.
struct SharedBlock {
  std::uint32_t magic;
  std::int32_t owner;  // thread id of the owner, 0 when free
  std::uint32_t depth;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
};

constexpr std::uint32_t kMagic = 0x4B534D32;  // "KSM2"
constexpr std::size_t kMaxFileName = 255;

bool KeepsAsIs(unsigned char c) {
  // '.' is escaped everywhere so that neither "." nor ".." nor a hidden file
  // can result; '%' so that the encoding stays one-to-one.
  return c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != '%' && c != '.';
}

// Open-file-description locks on single bytes of the mutex file. They belong
// to the open file, so the kernel drops them when the process dies, and a
// read lock can replace a write lock on the same byte in one step.
constexpr off_t kCreationByte = 0;  // write-locked while one opener sets the file up
constexpr off_t kOpenersByte = 1;   // read-locked by every process that has it open

bool LockByte(int fd, off_t byte, short type, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool InitialiseMutex(SharedBlock* block) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&block->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  block->owner = 0;
  block->depth = 0;
  if (ok) std::atomic_ref<std::uint32_t>(block->magic).store(kMagic, std::memory_order_release);
  return ok;
}

std::int32_t Owner(SharedBlock* block) {
  return std::atomic_ref<std::int32_t>(block->owner).load(std::memory_order_relaxed);
}

void SetOwner(SharedBlock* block, std::int32_t tid) {
  std::atomic_ref<std::int32_t>(block->owner).store(tid, std::memory_order_relaxed);
}

// Records one more hold of the calling thread, which has just got the mutex.
void NoteTaken(SharedBlock* block, bool abandoned) {
  std::int32_t self = static_cast<std::int32_t>(gettid());
  if (abandoned || Owner(block) != self) {
    SetOwner(block, self);
    block->depth = 1;
  } else {
    ++block->depth;
  }
}

}  // namespace

// One mapping of a mutex file, shared by every handle of this process on the
// same file. A mapping is unmapped only when no handle refers to it and no
// thread of this process holds the mutex: the C library links a held robust
// mutex into the owning thread's list through the mutex's own memory, so
// unmapping a held one would leave that list pointing into nothing.
//
// The registry owns every mapping. One whose last handle went while a thread
// of this process still held the mutex stays registered (the robust list
// points into it) and is used again by the next handle on the same file.
struct NamedMutex::Mapping {
  Mapping(SharedBlock* b, UniqueFd f, dev_t d, ino_t i) : block(b), fd(std::move(f)), device(d), inode(i) {}
  ~Mapping() { munmap(block, sizeof(SharedBlock)); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  SharedBlock* const block;
  const UniqueFd fd;  // kept open: its read lock tells other processes we use the mutex
  const dev_t device;
  const ino_t inode;
  int handles = 0;                  // guarded by the registry's lock
  std::atomic<long> holds{0};
};

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::unique_ptr<NamedMutex::Mapping>> mappings;
};

Registry& TheRegistry() {
  static NoDestructor<Registry> registry;  // outlives every static handle
  return *registry;
}

}  // namespace

std::string NamedMutex::FileNameFor(std::wstring_view name) {
  // An empty name gets a file name that no other name can encode to.
  if (name.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text::WideToUtf8(name)) {
    if (KeepsAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (out.size() > kMaxFileName) return {};
  return out;
}

NamedMutex::NamedMutex(std::wstring_view name) {
  std::string fileName = FileNameFor(name);
  if (fileName.empty()) return;
  std::uint32_t uid = folders::CurrentUid();
  std::filesystem::path runtime = folders::UserRuntimeFolder(uid);
  if (runtime.empty()) return;
  std::filesystem::path folder = runtime / "mutex";
  if (!folders::EnsurePrivateFolder(runtime, uid) || !folders::EnsurePrivateFolder(folder, uid)) return;
  std::filesystem::path path = folder / fileName;

  UniqueFd owned(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!owned) return;
  const int fd = owned.Get();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }

  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  for (const auto& m : registry.mappings) {
    if (m->device == st.st_dev && m->inode == st.st_ino) {
      ++m->handles;
      m_shared = m.get();
      return;
    }
  }

  // Openers take turns setting the file up. Like a Windows mutex object, the
  // mutex starts afresh when no other process has it open; otherwise it is
  // used as it stands, including an owner-died mark for the next waiter.
  if (!LockByte(fd, kCreationByte, F_WRLCK, /*wait=*/true)) return;
  SharedBlock* block = nullptr;
  bool ok = fstat(fd, &st) == 0 &&
            (static_cast<std::size_t>(st.st_size) >= sizeof(SharedBlock) ||
             ftruncate(fd, sizeof(SharedBlock)) == 0);
  if (ok) {
    void* p = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) block = static_cast<SharedBlock*>(p);
  }
  if (ok) {
    bool alone = LockByte(fd, kOpenersByte, F_WRLCK, /*wait=*/false);
    if (alone || std::atomic_ref<std::uint32_t>(block->magic).load(std::memory_order_acquire) != kMagic) {
      ok = InitialiseMutex(block);
    }
    ok = ok && LockByte(fd, kOpenersByte, F_RDLCK, /*wait=*/true);
  }
  LockByte(fd, kCreationByte, F_UNLCK, /*wait=*/false);
  if (!ok) {
    if (block != nullptr) munmap(block, sizeof(SharedBlock));
    return;
  }

  auto mapping = std::make_unique<Mapping>(block, std::move(owned), st.st_dev, st.st_ino);
  mapping->handles = 1;
  m_shared = mapping.get();
  registry.mappings.push_back(std::move(mapping));
}

NamedMutex::~NamedMutex() {
  if (m_shared == nullptr) return;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  if (--m_shared->handles > 0 || m_shared->holds.load() > 0) return;
  std::erase_if(registry.mappings, [this](const auto& m) { return m.get() == m_shared; });
}

DWORD NamedMutex::Wait(DWORD ms) {
  if (m_shared == nullptr) return WAIT_FAILED;
  pthread_mutex_t* mutex = &m_shared->block->mutex;
  int rc;
  if (ms == 0) {
    rc = pthread_mutex_trylock(mutex);
  } else if (ms == INFINITE) {
    rc = pthread_mutex_lock(mutex);
  } else if ((rc = pthread_mutex_trylock(mutex)) == EBUSY) {
    // Tried first because it is cheap and because the thread sanitizer sees
    // a try (and an owner that died) but not the timed wait below.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      ++deadline.tv_sec;
    }
#ifdef KS_NAMED_MUTEX_TSAN
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#ifdef KS_NAMED_MUTEX_TSAN
    bool taken = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
  }
  switch (rc) {
    case 0:
      NoteTaken(m_shared->block, /*abandoned=*/false);
      ++m_shared->holds;
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The previous owner died holding it. As on Windows the waiter now owns
      // it; whatever it guarded may be half-changed, which the caller learns
      // from the result.
      pthread_mutex_consistent(mutex);
      NoteTaken(m_shared->block, /*abandoned=*/true);
      ++m_shared->holds;
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      return WAIT_FAILED;
  }
}

bool NamedMutex::Release() {
  if (m_shared == nullptr) return false;
  SharedBlock* block = m_shared->block;
  std::int32_t self = static_cast<std::int32_t>(gettid());
  if (Owner(block) != self || block->depth == 0) return false;
  // The record must be updated before the unlock: afterwards the mutex, and
  // the record with it, may belong to another thread.
  bool last = --block->depth == 0;
  if (last) SetOwner(block, 0);
  if (pthread_mutex_unlock(&block->mutex) != 0) {
    // Not ours after all (a reused thread id of a dead owner): undo.
    if (last) SetOwner(block, self);
    ++block->depth;
    return false;
  }
  --m_shared->holds;
  return true;
}

std::wstring CurrentUserName() {
  return text::Utf8ToWide(folders::UserName(folders::CurrentUid()));
}

}  // namespace platform
