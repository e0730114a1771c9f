// FrameCache: memory for short-lived blocks of a few sizes that a thread
// takes and gives back at a high rate, such as coroutine frames: each
// thread keeps a few freed blocks of each size class and hands them out
// again without a call of the allocator. A block may be given back on
// another thread than took it; it then joins that thread's cache. What a
// thread holds is freed when it ends.
//
// Under AddressSanitizer every block comes from the allocator and goes back
// to it at once, so that a use after the end is still reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KS_FRAME_CACHE_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_FRAME_CACHE_OFF 1
#endif
#endif

namespace platform {

namespace frame_cache_detail {

// Size classes of 64 bytes up to 1 KiB; a larger block is not kept.
inline constexpr std::size_t kGranule = 64;
inline constexpr std::size_t kClasses = 16;
// Enough for the frames of a few decisions in flight on one thread.
inline constexpr std::uint16_t kKeptPerClass = 32;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destroyed, so a block given back while the thread's other
// thread-locals end finds it still there (and `ended`).
struct ThreadBlocks {
  std::array<FreeBlock*, kClasses> heads{};
  std::array<std::uint16_t, kClasses> counts{};
  bool ended = false;
};
inline thread_local ThreadBlocks t_blocks;

// Frees what the thread keeps when it ends.
struct ThreadEnd {
  ~ThreadEnd() {
    for (FreeBlock*& head : t_blocks.heads) {
      while (head != nullptr) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
    t_blocks.counts = {};
    t_blocks.ended = true;
  }
};
inline thread_local ThreadEnd t_end;

// The class of `size`, or kClasses when it is not kept.
inline std::size_t ClassOf(std::size_t size) {
  const std::size_t index = (size + kGranule - 1) / kGranule;
  return index == 0 || index > kClasses ? kClasses : index - 1;
}

}  // namespace frame_cache_detail

class FrameCache {
 public:
  // A block of at least `size` bytes, aligned as operator new aligns.
  static void* Take(std::size_t size) {
#ifndef KS_FRAME_CACHE_OFF
    using namespace frame_cache_detail;
    const std::size_t index = ClassOf(size);
    if (index < kClasses && !t_blocks.ended) {
      if (FreeBlock* block = t_blocks.heads[index]) {
        t_blocks.heads[index] = block->next;
        --t_blocks.counts[index];
        return block;
      }
      return ::operator new((index + 1) * kGranule);
    }
#endif
    return ::operator new(size);
  }

  // Gives back a block that Take gave for the same `size`.
  static void Give(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
#ifndef KS_FRAME_CACHE_OFF
    using namespace frame_cache_detail;
    const std::size_t index = ClassOf(size);
    if (index < kClasses && !t_blocks.ended && t_blocks.counts[index] < kKeptPerClass) {
      // Made at the thread's first keep, so that what it keeps is freed
      // when the thread ends.
      (void)&t_end;
      auto* freed = static_cast<FreeBlock*>(block);
      freed->next = t_blocks.heads[index];
      t_blocks.heads[index] = freed;
      ++t_blocks.counts[index];
      return;
    }
#else
    (void)size;
#endif
    ::operator delete(block);
  }

};

}  // namespace platform
