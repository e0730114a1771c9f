#include "platform/netfilter/read_buffer_pool.h"

#include <sys/mman.h>

#include <new>

namespace platform::netfilter {

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    m_data = other.m_data;
    m_pool = other.m_pool;
    other.m_data = nullptr;
  }
  return *this;
}

std::size_t ReadBuffer::size() const { return m_data == nullptr ? 0 : m_pool->block_size(); }

void ReadBuffer::Reset() {
  if (m_data == nullptr) return;
  m_pool->GiveBack(m_data);
  m_data = nullptr;
}

ReadBufferPool::~ReadBufferPool() { ReleaseKept(); }

ReadBuffer ReadBufferPool::Take() {
  char* block = nullptr;
  if (!m_kept.empty()) {
    block = m_kept.back();
    m_kept.pop_back();
  } else {
    void* mapped = mmap(nullptr, m_blockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    block = static_cast<char*>(mapped);
  }
  ++m_out;
  Count();
  return ReadBuffer(block, this);
}

void ReadBufferPool::GiveBack(char* block) {
  --m_out;
  if (m_kept.size() < m_keep) {
    try {
      m_kept.push_back(block);
      Count();
      return;
    } catch (const std::bad_alloc&) {
      // Not kept, then.
    }
  }
  munmap(block, m_blockSize);
}

void ReadBufferPool::ReleaseKept() {
  for (char* block : m_kept) munmap(block, m_blockSize);
  std::vector<char*>().swap(m_kept);
  Count();
}

void ReadBufferPool::Count() {
  const std::uint64_t now = m_kept.size();
  if (m_keptGauge != nullptr) m_keptGauge->store(now, std::memory_order_relaxed);
  if (m_peakGauge != nullptr && now > m_peakGauge->load(std::memory_order_relaxed)) {
    m_peakGauge->store(now, std::memory_order_relaxed);
  }
}

}  // namespace platform::netfilter
