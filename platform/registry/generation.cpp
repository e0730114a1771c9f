#include "platform/registry/generation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

namespace platform::registry {
namespace {

// Readers load the stored little-endian counters as native words.
static_assert(std::endian::native == std::endian::little);

constexpr std::size_t kCounterBytes = 16;
// How often a reader checks that the mapped file is still the hive's own
// (the hive folder is not meant to be removed while programs run, but a
// reader must not trust an unlinked file for ever if it is).
constexpr std::int64_t kRecheckMs = 1000;

std::int64_t CoarseNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t Load(const std::uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

void PutU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t GetU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

Generation::Generation(std::filesystem::path file, uid_t owner)
    : m_file(std::move(file)), m_owner(owner) {}

const std::uint64_t* Generation::MapLocked() {
  UniqueFd fd(::open(m_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return nullptr;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != m_owner ||
      st.st_size < static_cast<off_t>(kCounterBytes)) {
    return nullptr;
  }
  void* p = mmap(nullptr, kCounterBytes, PROT_READ, MAP_SHARED, fd.Get(), 0);
  if (p == MAP_FAILED) return nullptr;
  m_fd = std::move(fd);
  return static_cast<const std::uint64_t*>(p);
}

const std::uint64_t* Generation::Counters() {
  const std::uint64_t* c = m_counters.load(std::memory_order_acquire);
  std::int64_t now = CoarseNowMs();
  if (c != nullptr && now < m_nextCheckMs.load(std::memory_order_relaxed)) return c;
  std::lock_guard<std::mutex> lock(m_mu);
  c = m_counters.load(std::memory_order_acquire);
  if (c != nullptr) {
    struct stat st {};
    if (fstat(m_fd.Get(), &st) == 0 && st.st_nlink > 0) {
      m_nextCheckMs.store(now + kRecheckMs, std::memory_order_relaxed);
      return c;
    }
    // The file was replaced. The old mapping stays (another thread may be
    // reading it); it is a few bytes and this happens only if someone
    // removes a live hive.
    m_counters.store(nullptr, std::memory_order_release);
    m_fd.Reset();
  }
  c = MapLocked();
  if (c != nullptr) {
    m_counters.store(c, std::memory_order_release);
    m_nextCheckMs.store(now + kRecheckMs, std::memory_order_relaxed);
  }
  return c;
}

bool Generation::StableTag(std::uint64_t& tag) {
  const std::uint64_t* c = Counters();
  if (c == nullptr) return false;
  std::uint64_t ended = Load(c + 1);
  std::uint64_t begun = Load(c);
  if (begun != ended) return false;
  tag = begun;
  return true;
}

bool Generation::Unchanged(std::uint64_t tag) {
  const std::uint64_t* c = Counters();
  return c != nullptr && Load(c) == tag;
}

LSTATUS OpenGenerationFile(int rootFd, mode_t mode, uid_t owner, UniqueFd& out, bool& created) {
  created = false;
  int fd = openat(rootFd, kGenerationFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd = openat(rootFd, kGenerationFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      created = true;
      fchmod(fd, mode);
    } else if (errno == EEXIST) {
      fd = openat(rootFd, kGenerationFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
  }
  if (fd < 0)
    return (errno == EACCES || errno == EPERM || errno == EROFS) ? ERROR_ACCESS_DENIED
                                                                 : ERROR_CANTWRITE;
  out.Reset(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_CANTWRITE;
  if (!created && (st.st_nlink != 1 || (st.st_uid != owner && st.st_uid != geteuid()))) {
    return ERROR_CANTWRITE;
  }
  if (st.st_size < static_cast<off_t>(kCounterBytes) && ftruncate(fd, kCounterBytes) != 0) {
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

GenerationCounters ReadGeneration(int fd) {
  unsigned char buf[kCounterBytes] = {};
  GenerationCounters c;
  if (pread(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf)) {
    c.begun = GetU64(buf);
    c.ended = GetU64(buf + 8);
  }
  return c;
}

bool PeekGeneration(int rootFd, GenerationCounters& out) {
  // O_NONBLOCK: a FIFO planted in a user's hive must not hang the reader.
  UniqueFd fd(openat(rootFd, kGenerationFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kCounterBytes)) {
    return false;
  }
  unsigned char buf[kCounterBytes];
  if (pread(fd.Get(), buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return false;
  out.begun = GetU64(buf);
  out.ended = GetU64(buf + 8);
  return true;
}

void WriteGeneration(int fd, const GenerationCounters& counters) {
  unsigned char buf[kCounterBytes];
  PutU64(buf, counters.begun);
  PutU64(buf + 8, counters.ended);
  // `ended` lives after `begun`; one write puts both, and a reader that sees
  // them differ only skips its cache.
  (void)!pwrite(fd, buf, sizeof buf, 0);
}

}  // namespace platform::registry
