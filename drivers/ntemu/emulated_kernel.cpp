#include "drivers/ntemu/emulated_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/ntemu/dpc_workers.h"
#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"
#include "drivers/ntemu/registry_store.h"

CCHAR KeNumberProcessors = 1;

namespace ntemu {
namespace {
std::atomic<EmulatedKernel*> g_current{nullptr};
std::atomic<std::uint64_t> g_generation{0};
thread_local ThreadState t_thread;

void DefaultMisuseHandler(const Misuse& misuse) {
  std::fprintf(stderr, "KERNEL MISUSE (%s): %s\n", MisuseKindName(misuse.kind), misuse.message.c_str());
  std::abort();
}

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}
}  // namespace

const char* MisuseKindName(MisuseKind kind) {
  switch (kind) {
    case MisuseKind::WrongIrql: return "wrong IRQL";
    case MisuseKind::PoolFreedTwice: return "pool block freed twice";
    case MisuseKind::PoolWrongTag: return "pool block freed with the wrong tag";
    case MisuseKind::PoolLeaked: return "pool block leaked";
    case MisuseKind::LockNotHeld: return "spin lock not held";
    case MisuseKind::LockOtherOwner: return "spin lock released by another owner";
    case MisuseKind::LockRecursion: return "spin lock acquired twice";
    case MisuseKind::LockHeldOnExit: return "spin lock still held";
    case MisuseKind::ResourceMisuse: return "resource misuse";
    case MisuseKind::BadHandle: return "invalid handle";
    case MisuseKind::HandleLeaked: return "handle leaked";
    case MisuseKind::LinkLeaked: return "symbolic link leaked";
    case MisuseKind::DeviceLeaked: return "device object leaked";
    case MisuseKind::ReferenceMisuse: return "object reference misuse";
    case MisuseKind::BadArgument: return "bad argument";
    case MisuseKind::PacketMisuse: return "NDIS packet misuse";
    case MisuseKind::NdisLeaked: return "NDIS object leaked";
    case MisuseKind::BugCheck: return "bug check";
  }
  return "misuse";
}

EmulatedKernel::EmulatedKernel(KernelConfig config) : m_config(std::move(config)), m_state(std::make_unique<State>()) {
  if (m_config.processorCount == 0) m_config.processorCount = 1;
  if (m_config.processorCount > 64) m_config.processorCount = 64;
  if (m_config.nodeCount == 0) m_config.nodeCount = 1;
  if (m_config.nodeCount > m_config.processorCount) m_config.nodeCount = m_config.processorCount;
  m_state->misuseHandler = DefaultMisuseHandler;
  std::memcpy(m_state->systemProcess.bytes + kProcessImageNameOffset, "System", 7);
  KeNumberProcessors = static_cast<CCHAR>(m_config.processorCount);
  EmulatedKernel* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "EmulatedKernel: a second kernel was made while one exists\n");
    std::abort();
  }
  g_generation.fetch_add(1);
  m_state->dpcs = std::make_unique<DpcWorkers>(m_config.processorCount);
}

EmulatedKernel::~EmulatedKernel() {
  m_state->dpcs.reset();
  JoinSystemThreads(*m_state);
  {
    std::lock_guard lock(m_state->handleMutex);
    for (auto& [handle, entry] : m_state->handles) {
      if (entry.kind == HandleEntry::Kind::Key && entry.key != nullptr) store::Close(entry.key);
    }
    m_state->handles.clear();
  }
  {
    std::lock_guard lock(m_state->poolMutex);
    for (auto& [block, info] : m_state->pool) std::free(const_cast<void*>(block));
    m_state->pool.clear();
  }
  g_current.store(nullptr);
  g_generation.fetch_add(1);
}

EmulatedKernel* EmulatedKernel::Current() { return g_current.load(); }

void EmulatedKernel::SetMisuseHandler(MisuseHandler handler) {
  std::lock_guard lock(m_state->misuseMutex);
  m_state->misuseHandler = handler ? std::move(handler) : MisuseHandler(DefaultMisuseHandler);
}

void EmulatedKernel::ReportMisuse(MisuseKind kind, std::string message) {
  MisuseHandler handler;
  {
    std::lock_guard lock(m_state->misuseMutex);
    handler = m_state->misuseHandler;
  }
  handler(Misuse{kind, std::move(message)});
}

void EmulatedKernel::HideRoutine(const std::string& name) {
  std::lock_guard lock(m_state->objectMutex);
  m_state->hiddenRoutines.insert(name);
}

std::size_t EmulatedKernel::OutstandingBlocks() const {
  std::lock_guard lock(m_state->poolMutex);
  return m_state->pool.size();
}

std::size_t EmulatedKernel::OutstandingBlocks(ULONG tag) const {
  std::lock_guard lock(m_state->poolMutex);
  std::size_t count = 0;
  for (const auto& [block, info] : m_state->pool) count += info.tag == tag ? 1 : 0;
  return count;
}

std::map<const void*, PoolBlockInfo> EmulatedKernel::OutstandingPool() const {
  std::lock_guard lock(m_state->poolMutex);
  return m_state->pool;
}

SIZE_T EmulatedKernel::PeakBytes(ULONG tag) const {
  std::lock_guard lock(m_state->poolMutex);
  auto it = m_state->tagPeak.find(tag);
  return it == m_state->tagPeak.end() ? 0 : it->second;
}

void EmulatedKernel::FailAllocations(ULONG tag, int count) {
  std::lock_guard lock(m_state->poolMutex);
  m_state->failTag = tag;
  m_state->failCount = count;
}

bool EmulatedKernel::CheckBalanced() {
  std::vector<Misuse> found;
  {
    std::lock_guard lock(m_state->poolMutex);
    for (auto& [block, info] : m_state->pool) {
      found.push_back({MisuseKind::PoolLeaked, "pool block of " + std::to_string(info.bytes) + " bytes with tag \"" +
                                                   TagText(info.tag) + "\" is still allocated"});
      std::free(const_cast<void*>(block));
    }
    m_state->pool.clear();
    m_state->tagBytes.clear();
  }
  {
    std::lock_guard lock(m_state->handleMutex);
    for (auto& [handle, entry] : m_state->handles) {
      found.push_back({MisuseKind::HandleLeaked, "handle of " + Narrow(entry.path) + " is still open"});
      if (entry.kind == HandleEntry::Kind::Key && entry.key != nullptr) store::Close(entry.key);
    }
    m_state->handles.clear();
  }
  {
    std::lock_guard lock(m_state->objectMutex);
    for (auto& [upper, link] : m_state->links) {
      found.push_back({MisuseKind::LinkLeaked, "symbolic link " + Narrow(link.first) + " is still present"});
    }
    m_state->links.clear();
    CheckObjectsBalanced(*m_state, found);
  }
  if (m_state->liveResources.load() != 0) {
    found.push_back({MisuseKind::ResourceMisuse,
                     std::to_string(m_state->liveResources.load()) + " executive resource(s) never deleted"});
    m_state->liveResources.store(0);
  }
  for (auto& misuse : found) ReportMisuse(misuse.kind, misuse.message);
  return found.empty();
}

std::map<std::u16string, std::u16string> EmulatedKernel::SymbolicLinks() const {
  std::lock_guard lock(m_state->objectMutex);
  std::map<std::u16string, std::u16string> out;
  for (const auto& [upper, link] : m_state->links) out[link.first] = link.second;
  return out;
}

void EmulatedKernel::AddModule(const std::string& path, const void* base, ULONG size) {
  std::lock_guard lock(m_state->objectMutex);
  m_state->modules.push_back({path, base, size});
}

std::vector<std::string> EmulatedKernel::DebugLines() const {
  std::lock_guard lock(m_state->objectMutex);
  return m_state->debugLines;
}

LONGLONG EmulatedKernel::VirtualTime() const { return m_state->virtualTime.load(); }

// ---- Shared helpers ----

EmulatedKernel& Kernel() {
  EmulatedKernel* kernel = g_current.load();
  if (kernel == nullptr) {
    std::fprintf(stderr, "kernel call made with no emulated kernel\n");
    std::abort();
  }
  return *kernel;
}

ThreadState& CurrentThread() {
  std::uint64_t generation = g_generation.load();
  if (t_thread.generation != generation) {
    t_thread = ThreadState{};
    t_thread.generation = generation;
    EmulatedKernel& kernel = Kernel();
    t_thread.home = kernel.state().nextHome.fetch_add(1) % kernel.config().processorCount;
  }
  return t_thread;
}

void BindThread(ThreadState& thread, ULONG processor, bool dpcWorker) {
  thread.home = processor;
  thread.affinity = dpcWorker ? static_cast<int>(processor) : -1;
  thread.dpcWorker = dpcWorker;
  thread.irql = dpcWorker ? DISPATCH_LEVEL : PASSIVE_LEVEL;
}

ULONG CurrentProcessor(const ThreadState& thread) {
  return thread.affinity >= 0 ? static_cast<ULONG>(thread.affinity) : thread.home;
}

ULONG NodeOfProcessor(ULONG processor) {
  const KernelConfig& config = Kernel().config();
  ULONG perNode = (config.processorCount + config.nodeCount - 1) / config.nodeCount;
  ULONG node = processor / perNode;
  return node < config.nodeCount ? node : config.nodeCount - 1;
}

void Report(MisuseKind kind, std::string message) { Kernel().ReportMisuse(kind, std::move(message)); }

bool CheckIrqlAtMost(KIRQL highest, const char* call) {
  ThreadState& thread = CurrentThread();
  if (thread.irql <= highest) return true;
  Report(MisuseKind::WrongIrql, std::string(call) + " called at IRQL " + std::to_string(thread.irql) +
                                    " (at most " + std::to_string(highest) + " allowed)");
  return false;
}

void CheckThreadClean(ThreadState& thread, const char* what) {
  if (!thread.held.empty()) {
    Report(MisuseKind::LockHeldOnExit, std::string(what) + " ended holding " + std::to_string(thread.held.size()) +
                                           " spin lock(s)");
    for (const HeldLock& held : thread.held) {
      std::atomic_ref<KSPIN_LOCK>(*static_cast<KSPIN_LOCK*>(const_cast<void*>(held.lock))).store(0);
    }
    thread.held.clear();
  }
  KIRQL expected = thread.dpcWorker ? DISPATCH_LEVEL : PASSIVE_LEVEL;
  if (thread.irql != expected) {
    Report(MisuseKind::WrongIrql, std::string(what) + " ended at IRQL " + std::to_string(thread.irql) +
                                      " instead of " + std::to_string(expected));
    thread.irql = expected;
  }
  if (thread.criticalRegion != 0) {
    Report(MisuseKind::ResourceMisuse, std::string(what) + " ended inside a critical region");
    thread.criticalRegion = 0;
  }
}

std::u16string UpperName(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
  return out;
}

std::u16string FromCounted(const UNICODE_STRING* s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

HANDLE InsertHandle(HandleEntry entry) {
  EmulatedKernel::State& state = Kernel().state();
  std::lock_guard lock(state.handleMutex);
  // Kernel handles have the top bit set.
  state.nextHandle += 4;
  HANDLE handle = reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0x7FFFFFFF) | state.nextHandle);
  state.handles.emplace(handle, std::move(entry));
  return handle;
}

bool LookupHandle(HANDLE handle, HandleEntry::Kind kind, HandleEntry& out, const char* call) {
  EmulatedKernel::State& state = Kernel().state();
  {
    std::lock_guard lock(state.handleMutex);
    auto it = state.handles.find(handle);
    if (it != state.handles.end() && it->second.kind == kind) {
      out = it->second;
      return true;
    }
  }
  Report(MisuseKind::BadHandle, std::string(call) + " given a handle that is not open or of another kind");
  return false;
}

}  // namespace ntemu
