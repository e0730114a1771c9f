// How an engine is set up: its journal, the bound on pending decisions, and
// where it learns about processes.
//
// The engine of the control library (libnrvfwctl.so) takes its options from
// the registry, under HKEY_LOCAL_MACHINE kTestingKey, read once when the
// library is first asked for its factory:
//   "FirewallJournal"         REG_SZ  an absolute file path: the journal is
//                                     on and appended to that file (a
//                                     relative path or an empty text: off)
//   "FirewallDecisionWaitMs"  DWORD   the bound on pending decisions and on
//                                     notification answers, in ms (1 to
//                                     kMaxDecisionWait; default 30000)
// An engine made in-process (tests, the simulator tool) takes EngineOptions
// as given.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace platform::nrvfire {

class IProcessDirectory;

inline constexpr const wchar_t* kTestingKey = L"Software\\Brackwater\\Testing";
inline constexpr const wchar_t* kJournalValue = L"FirewallJournal";
inline constexpr const wchar_t* kDecisionWaitValue = L"FirewallDecisionWaitMs";

inline constexpr std::chrono::milliseconds kDefaultDecisionWait{30000};
inline constexpr std::chrono::milliseconds kMaxDecisionWait{600000};

struct EngineOptions {
  bool journal = false;
  // With the journal on: also appended to this file when not empty.
  std::filesystem::path journalFile;
  // The longest the engine waits for a pending plug-in decision or a
  // notification answer before it resets the connection; a rule's own,
  // shorter, wait counts when it has one.
  std::chrono::milliseconds decisionWait = kDefaultDecisionWait;
  // Null: the system's processes (/proc).
  std::shared_ptr<IProcessDirectory> processes;
};

// The options from the registry as described above; defaults for what is
// missing or out of range.
EngineOptions ReadEngineOptionsFromRegistry();

}  // namespace platform::nrvfire
