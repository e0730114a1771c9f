// How an engine is set up: its journal, the bound on pending decisions,
// where it learns about processes, and whether the transparent relay feeds
// it the filtered users' connections.
//
// The engine of the control library (libnrvfwctl.so) takes its options from
// the suite's test hooks (platform/testhooks: a file only root can write,
// never the registry), read once when the library is first asked for its
// factory:
//   "FirewallJournal"         an absolute file path: the journal is on and
//                             appended to that file (a relative path or an
//                             empty text: off)
//   "FirewallDecisionWaitMs"  the bound on pending decisions and on
//                             notification answers, in ms (1 to
//                             kMaxDecisionWait; default 30000)
//   "FirewallInterception"    1: the relay intercepts the filtered users'
//                             outbound TCP while a point product is
//                             registered; 0: it does not. Missing: on for
//                             the real system, off under a root folder (a
//                             test's), so that no test puts rules in the
//                             machine's own network namespace
//   "FirewallFilteredUids"    the filtered uids, separated by commas or
//                             blanks; empty or missing: every ordinary user
//                             of login.defs
//   "FirewallRelayPort"       the relay's loopback port (0: any free one)
// Without the hooks file the engine runs as on a real system: no journal,
// the default wait, every ordinary user filtered.
// A value of the wrong form is reported in `problems` and its
// default taken; a uid list that cannot be read filters every ordinary user
// rather than fewer.
// An engine made in-process (tests, the simulator tool) takes EngineOptions
// as given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nrvfire {

class IProcessDirectory;

inline constexpr const char* kJournalValue = "FirewallJournal";
inline constexpr const char* kDecisionWaitValue = "FirewallDecisionWaitMs";
inline constexpr const char* kInterceptionValue = "FirewallInterception";
inline constexpr const char* kFilteredUidsValue = "FirewallFilteredUids";
inline constexpr const char* kRelayPortValue = "FirewallRelayPort";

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

// The options from the test hooks as described above; defaults for what is
// missing or out of range.
EngineOptions ReadEngineOptionsFromTestHooks();

// The same from hooks already read (name to value).
EngineOptions EngineOptionsFromHooks(const std::map<std::string, std::string, std::less<>>& hooks);

}  // namespace platform::nrvfire
