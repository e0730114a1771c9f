// Pool allocation with the ledger that finds double frees, wrong tags and leaks.
#include <cstdlib>
#include <cstring>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

namespace {

constexpr std::size_t kRecentlyFreedLimit = 4096;
constexpr std::size_t kContiguousAlignment = 4096;

std::string TagName(ULONG tag) {
  std::string text = "\"";
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text + "\"";
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool contiguous) {
  EmulatedKernel::State& state = Kernel().state();
  {
    std::lock_guard lock(state.poolMutex);
    if (state.failCount > 0 && (state.failTag == 0 || state.failTag == tag)) {
      --state.failCount;
      return nullptr;
    }
  }
  SIZE_T size = bytes == 0 ? 1 : bytes;
  void* block = nullptr;
  if (contiguous) {
    size = (size + kContiguousAlignment - 1) / kContiguousAlignment * kContiguousAlignment;
    block = std::aligned_alloc(kContiguousAlignment, size);
  } else {
    block = std::malloc(size);
  }
  if (block == nullptr) return nullptr;
  // Pool is not zeroed: a pattern makes code that relies on zeroes fail.
  std::memset(block, 0xA5, size);
  std::lock_guard lock(state.poolMutex);
  state.pool[block] = PoolBlockInfo{tag, bytes, type, contiguous};
  state.recentlyFreed.erase(block);
  SIZE_T& total = state.tagBytes[tag];
  total += bytes;
  SIZE_T& peak = state.tagPeak[tag];
  if (total > peak) peak = total;
  return block;
}

// Frees a block after the checks; `tag` 0 means any tag.
void Free(PVOID block, ULONG tag, bool contiguous, const char* call) {
  if (block == nullptr) {
    Report(MisuseKind::BadArgument, std::string(call) + " given a null block");
    return;
  }
  EmulatedKernel::State& state = Kernel().state();
  std::unique_lock lock(state.poolMutex);
  auto it = state.pool.find(block);
  if (it == state.pool.end()) {
    bool twice = state.recentlyFreed.count(block) != 0;
    lock.unlock();
    Report(MisuseKind::PoolFreedTwice, std::string(call) + (twice ? " frees a block that was already freed"
                                                                   : " frees a block that was never allocated"));
    return;
  }
  PoolBlockInfo info = it->second;
  if (info.contiguous != contiguous) {
    lock.unlock();
    Report(MisuseKind::PoolWrongTag, std::string(call) + (contiguous ? " frees a pool block" : " frees contiguous memory"));
    return;
  }
  if (tag != 0 && info.tag != tag) {
    lock.unlock();
    Report(MisuseKind::PoolWrongTag, std::string(call) + " frees a block of tag " + TagName(info.tag) + " with tag " +
                                         TagName(tag));
    return;
  }
  state.pool.erase(it);
  state.tagBytes[info.tag] -= info.bytes;
  if (state.recentlyFreed.size() >= kRecentlyFreedLimit) state.recentlyFreed.clear();
  state.recentlyFreed.insert(block);
  std::free(block);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  if (type == PagedPool) {
    if (!CheckIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag(PagedPool)")) return nullptr;
  } else if (!CheckIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag")) {
    return nullptr;
  }
  if (type != PagedPool && type != NonPagedPool && type != NonPagedPoolNx) {
    Report(MisuseKind::BadArgument, "ExAllocatePoolWithTag given pool type " + std::to_string(type));
    return nullptr;
  }
  if (tag == 0) {
    Report(MisuseKind::BadArgument, "ExAllocatePoolWithTag given tag 0");
    return nullptr;
  }
  return Allocate(type, bytes, tag, false);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag")) return;
  Free(block, tag, false, "ExFreePoolWithTag");
}

void ExFreePool(PVOID block) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "ExFreePool")) return;
  Free(block, 0, false, "ExFreePool");
}

PVOID MmAllocateContiguousMemory(SIZE_T bytes, PHYSICAL_ADDRESS) {
  if (!CheckIrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemory")) return nullptr;
  return Allocate(NonPagedPool, bytes, PoolTag("Cont"), true);
}

void MmFreeContiguousMemory(PVOID block) {
  if (!CheckIrqlAtMost(APC_LEVEL, "MmFreeContiguousMemory")) return;
  Free(block, 0, true, "MmFreeContiguousMemory");
}

BOOLEAN MmIsAddressValid(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) >= 0x10000 ? kTrue : kFalse;
}
