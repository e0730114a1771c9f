// How an engine is set up: its journal, the bound on pending decisions,
// where it learns about processes, and whether the transparent relay feeds
// it the filtered users' connections.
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
//   "FirewallInterception"    DWORD   1: the relay intercepts the filtered
//                                     users' outbound TCP while a point
//                                     product is registered; 0: it does not.
//                                     Missing: on for the real system, off
//                                     under a root folder (a test's), so
//                                     that no test puts rules in the
//                                     machine's own network namespace
//   "FirewallFilteredUids"    REG_SZ  the filtered uids, separated by commas
//                                     or blanks; empty or missing: every
//                                     ordinary user of login.defs
//   "FirewallRelayPort"       DWORD   the relay's loopback port (0: any free
//                                     one)
// A value of the wrong type or form is reported in `problems` and its
// default taken; a uid list that cannot be read filters every ordinary user
// rather than fewer.
// An engine made in-process (tests, the simulator tool) takes EngineOptions
// as given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nrvfire {

class IProcessDirectory;

inline constexpr const wchar_t* kTestingKey = L"Software\\Brackwater\\Testing";
inline constexpr const wchar_t* kJournalValue = L"FirewallJournal";
inline constexpr const wchar_t* kDecisionWaitValue = L"FirewallDecisionWaitMs";
inline constexpr const wchar_t* kInterceptionValue = L"FirewallInterception";
inline constexpr const wchar_t* kFilteredUidsValue = L"FirewallFilteredUids";
inline constexpr const wchar_t* kRelayPortValue = L"FirewallRelayPort";

inline constexpr std::chrono::milliseconds kDefaultDecisionWait{30000};
inline constexpr std::chrono::milliseconds kMaxDecisionWait{600000};

// How the relay source (relay_source/) is set up when the engine has one.
struct InterceptionOptions {
  bool enabled = false;
  // Empty: every ordinary user (UID_MIN..UID_MAX of `loginDefs`).
  std::vector<std::uint32_t> filteredUids;
  // 0: any free port.
  std::uint16_t relayPort = 0;
  std::filesystem::path loginDefs = "/etc/login.defs";
};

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
  // Off unless set; only the control library acts on it.
  InterceptionOptions interception;
  // For an engine whose sources catch connections so that they are decided
  // (the control library with interception on): a point product is refused
  // with FWSTATUS_INVALID_STATE while a source cannot run, and a connection
  // that nobody can decide (its rule's plug-in not registered or going
  // away, no policy stored at all) is reset instead of passed.
  bool failClosed = false;
  // What was wrong with the settings read, one line each, for the journal.
  std::vector<std::string> problems;
};

// Uids separated by commas and blanks ("1000, 1001 1002"); false for any
// other text, a number past 4294967294 or an empty list item. Empty text is
// an empty list.
bool ParseUidList(std::wstring_view text, std::vector<std::uint32_t>* uids);

// The options from the registry as described above; defaults for what is
// missing or out of range.
EngineOptions ReadEngineOptionsFromRegistry();

}  // namespace platform::nrvfire
