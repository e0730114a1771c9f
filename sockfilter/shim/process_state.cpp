#include "sockfilter/shim/process_state.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "platform/folders/known_folders.h"
#include "sockfilter/link/process_reader.h"
#include "sockfilter/link/provider_settings.h"

namespace sockfilter {
namespace {

#ifdef KS_SOCKFILTER_TEST_BUILD
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

alignas(std::mutex) unsigned char g_mutexStorage[sizeof(std::mutex)];
std::mutex* g_mutex = new (g_mutexStorage) std::mutex;
// The kept decision, and the effective uid it was made for.
bool g_kept = false;
uid_t g_keptUid = 0;
ProcessDecision* g_decision = nullptr;
bool g_refusalNoted = false;

// A process that is filtered while provider mode is on.
void TakeProviderMode(ProcessDecision& decision) {
  decision.why.clear();
  switch (ReadProviderMode()) {
    case ProviderMode::kOn:
      decision.mode = ProcessMode::kFiltered;
      break;
    case ProviderMode::kOff:
      decision.mode = ProcessMode::kPass;
      break;
    case ProviderMode::kUnreadable:
      decision.mode = ProcessMode::kRefused;
      decision.why = "the provider-mode setting cannot be read";
      break;
  }
}

ProcessDecision Read() {
  ProcessDecision decision;
  decision.facts = ReadProcessFacts();
  ProcessFacts& facts = decision.facts;
  if (facts.rootOwnedProgram && IsExemptProgramName(facts.fileName)) facts.genuine = IsGenuineSelf();
  switch (StandingOf(facts)) {
    case ProcessStanding::kExempt:
      return decision;
    case ProcessStanding::kUnknown:
      decision.mode = ProcessMode::kRefused;
      decision.why = facts.uidKnown ? "the program's user or file cannot be read"
                                    : "the program's user cannot be read: it runs in a user namespace of its own";
      return decision;
    case ProcessStanding::kFiltered:
      break;
  }
  TakeProviderMode(decision);
  return decision;
}

}  // namespace

ProcessDecision DecideProcess() {
  if (!kTestBuild) platform::folders::IgnoreRootVariable();
  const uid_t uid = geteuid();
  std::lock_guard<std::mutex> lock(*g_mutex);
  if (g_kept && g_keptUid == uid && g_decision != nullptr) {
    if (g_decision->mode != ProcessMode::kFiltered) return *g_decision;
    // Provider mode may be switched off and on again while the program
    // runs: once it is off, the core decides its connections.
    ProcessDecision decision = *g_decision;
    TakeProviderMode(decision);
    return decision;
  }
  ProcessDecision decision = Read();
  // Kept: a filtered process and one exempt by its account (both stay so
  // while its uid does). Never kept: a refusal, a genuine process's
  // exemption, or provider mode found off.
  const bool keep = decision.mode == ProcessMode::kFiltered ||
                    (decision.mode == ProcessMode::kPass && decision.facts.uidKnown &&
                     IsSystemAccount(decision.facts.uid));
  if (keep) {
    // Never freed: hooks may run until the last moment of the process.
    if (g_decision == nullptr) g_decision = new ProcessDecision;
    *g_decision = decision;
    g_kept = true;
    g_keptUid = uid;
  }
  return decision;
}

void NoteRefusal(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(*g_mutex);
    if (g_refusalNoted) return;
    g_refusalNoted = true;
  }
  // Inside a program that is not ours: the system log, never its output.
  // The tests' library also writes it to the program's standard error.
  syslog(LOG_USER | LOG_NOTICE, "kinshield: connections refused: %s", why.c_str());
  if (kTestBuild) std::fprintf(stderr, "kinshield: connections refused: %s\n", why.c_str());
}

void ProcessStateAfterFork() {
  // A thread that held the lock at the fork may have left the kept
  // decision half written: the child then reads its own.
  if (g_mutex->try_lock()) {
    g_mutex->unlock();
  } else {
    g_kept = false;
    g_decision = nullptr;
  }
  g_mutex = new (g_mutexStorage) std::mutex;
  g_refusalNoted = false;
}

}  // namespace sockfilter
