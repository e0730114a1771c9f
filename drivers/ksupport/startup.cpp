#include "drivers/ksupport/startup.h"

#include <cstring>

#include "drivers/ksupport/library_globals.h"
#include "drivers/ksupport/module_resolver.h"
#include "drivers/ksupport/pool.h"
#include "drivers/ksupport/routine_table.h"
#include "drivers/ksupport/spin_lock_object.h"
#include "drivers/ksupport/system_process_record.h"

namespace ksupport {
namespace {

constexpr std::size_t kAssertionBytes = 200;

// The image's own initialiser table: the first entry is a marker.
const StaticInitializer kLibraryInitializers[] = {nullptr, BuildRoutineTable, PrepareResolver, FillSystemProcessRecord};

struct Buffer {
  char text[kAssertionBytes];
  std::size_t used = 0;
  void Append(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && used + 1 < kAssertionBytes; ++i) text[used++] = s[i];
  }
  void Append(const char* s) { Append(s, std::strlen(s)); }
};

}  // namespace

void RunStaticInitializers(const StaticInitializer* driverInitializers, int count) {
  for (std::size_t i = 1; i < sizeof kLibraryInitializers / sizeof kLibraryInitializers[0]; ++i) {
    if (kLibraryInitializers[i] != nullptr) kLibraryInitializers[i]();
  }
  for (int i = 0; driverInitializers != nullptr && i < count; ++i) {
    if (driverInitializers[i] != nullptr) driverInitializers[i]();
  }
  if (!Globals().dataLoaded || !Globals().bssLoaded) {
    PrintAssertion(".\\assertives.cpp", 266, "Runtime static initializer failure.");
  }
}

int RegisterExitRoutine(void (*routine)()) {
  LibraryGlobals& g = Globals();
  if (g.early) {
    LibraryLockHandle handle;
    AcquireLibraryLock(&g.exitLock, handle);
    for (auto& slot : g.exitSlots) {
      if (slot == nullptr) {
        slot = routine;
        ReleaseLibraryLock(handle);
        return 0;
      }
    }
    ReleaseLibraryLock(handle);
  }
  auto* node = static_cast<ExitNode*>(ExAllocatePoolWithTag(NonPagedType(), sizeof(ExitNode), kTagExitNode));
  if (node == nullptr) return -1;
  node->routine = routine;
  LibraryLockHandle handle;
  AcquireLibraryLock(&g.exitLock, handle);
  node->next = g.exitList;
  g.exitList = node;
  ReleaseLibraryLock(handle);
  return 0;
}

void RunExitRoutines() {
  LibraryGlobals& g = Globals();
  g.early = false;
  int slot = kExitSlots;
  for (;;) {
    LibraryLockHandle handle;
    AcquireLibraryLock(&g.exitLock, handle);
    ExitNode* node = g.exitList;
    if (node != nullptr) g.exitList = node->next;
    ReleaseLibraryLock(handle);
    if (node != nullptr) {
      void (*routine)() = node->routine;
      ExFreePoolWithTag(node, kTagExitNode);
      routine();
      continue;
    }
    while (slot > 0 && g.exitSlots[slot - 1] == nullptr) --slot;
    if (slot == 0) return;
    void (*routine)() = g.exitSlots[slot - 1];
    g.exitSlots[slot - 1] = nullptr;
    routine();
  }
}

void PrintAssertion(const char* file, ULONG line, const char* text) {
  Buffer out;
  out.Append("ASSERT: ");
  if (file != nullptr) {
    const char* base = file;
    for (const char* p = file; *p != 0; ++p) {
      if (*p == '\\' || *p == '/') base = p + 1;
    }
    out.Append(base);
  }
  if (line != 0) {
    char digits[16];
    int n = 0;
    for (ULONG v = line; v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char ordered[6];
    int kept = n < 5 ? n : 5;
    for (int i = 0; i < kept; ++i) ordered[i] = digits[n - 1 - i];
    out.Append(":");
    out.Append(ordered, static_cast<std::size_t>(kept));
  }
  if (text != nullptr) {
    out.Append(" \"");
    out.Append(text);
    out.Append("\"");
  }
  out.Append("\n");
  out.text[out.used] = 0;
  DbgPrint("%s", out.text);
}

}  // namespace ksupport
