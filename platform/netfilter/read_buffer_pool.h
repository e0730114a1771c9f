// The read buffers of one relay loop, each a mapping of its own outside
// malloc's arenas.
//
// A burst of connections holds a read buffer per connection for as long as
// its chunk waits for a decision; taken from malloc, those blocks spread the
// loop's arena, and the small records that the connections keep were placed
// between them, so that after the burst the arena's pages stayed resident
// for a few live bytes each. Mapped apart, a buffer goes back whole, and
// only the pages a read wrote were ever resident.
//
// One thread only (the loop's); a buffer goes back to its pool when it is
// destroyed, so the pool outlives every buffer it gave out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::netfilter {

class ReadBufferPool;

// One block of the pool's size; empty when default-made or moved from.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { Reset(); }
  ReadBuffer(ReadBuffer&& other) noexcept : m_data(other.m_data), m_pool(other.m_pool) { other.m_data = nullptr; }
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() const { return m_data; }
  std::size_t size() const;
  explicit operator bool() const { return m_data != nullptr; }
  // Gives the block back to its pool now.
  void Reset();

 private:
  friend class ReadBufferPool;
  ReadBuffer(char* data, ReadBufferPool* pool) : m_data(data), m_pool(pool) {}

  char* m_data = nullptr;
  ReadBufferPool* m_pool = nullptr;
};

class ReadBufferPool {
 public:
  // Blocks of `block_size` bytes; up to `keep` given back are kept for the
  // next Take, the rest unmapped at once.
  ReadBufferPool(std::size_t block_size, std::size_t keep) : m_blockSize(block_size), m_keep(keep) {}
  // Unmaps the blocks kept; every buffer must have come back.
  ~ReadBufferPool();
  ReadBufferPool(const ReadBufferPool&) = delete;
  ReadBufferPool& operator=(const ReadBufferPool&) = delete;

  // A kept block, or a new one; throws std::bad_alloc when none can be
  // mapped, as an allocation would.
  ReadBuffer Take();
  // Unmaps every block kept (the loop went quiet).
  void ReleaseKept();

  // Keeps `kept` at the number of blocks kept, and `peak` at the most kept
  // at once, for readers on other threads.
  void CountInto(std::atomic<std::uint64_t>* kept, std::atomic<std::uint64_t>* peak) {
    m_keptGauge = kept;
    m_peakGauge = peak;
  }

  std::size_t block_size() const { return m_blockSize; }
  std::size_t kept() const { return m_kept.size(); }
  // Blocks given out and not back yet.
  std::size_t out() const { return m_out; }

 private:
  friend class ReadBuffer;
  void GiveBack(char* block);
  void Count();

  const std::size_t m_blockSize;
  const std::size_t m_keep;
  std::vector<char*> m_kept;
  std::size_t m_out = 0;
  std::atomic<std::uint64_t>* m_keptGauge = nullptr;
  std::atomic<std::uint64_t>* m_peakGauge = nullptr;
};

}  // namespace platform::netfilter
