// The time allowance of a session: a fixed limit after login and the time
// bank the web service keeps, the warnings at 10 and 5 minutes left, the
// logout when either is used up, and the usage reports that shrink the bank.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace client::settings {

inline constexpr std::uint32_t kUnlimitedSeconds = 473040000u;
inline constexpr std::int32_t kFirstWarningSeconds = 600;
inline constexpr std::int32_t kSecondWarningSeconds = 300;
inline constexpr std::int32_t kWarningWindowSeconds = 45;
inline constexpr unsigned kTimeBankUsedNote = 700;
inline constexpr unsigned kTimeLimitReachedNote = 701;

struct SessionTime {
  std::uint32_t loginClock = 0;  // 0: a session built while filtering was off
  std::uint32_t timeLimit = kUnlimitedSeconds;
  std::uint32_t timeBank = kUnlimitedSeconds;
  std::uint32_t accountingClock = 0;
  bool firstWarningShown = false;
  bool secondWarningShown = false;
};

struct TimeCheck {
  unsigned logoutNote = 0;         // 700 or 701 when the user is logged out
  std::int32_t warningSeconds = 0; // 600 or 300 when a warning is due
  bool account = false;            // time usage is due
};

// One check of the time limits at `now`; updates the warning flags.
TimeCheck CheckTimeLimit(SessionTime& session, std::uint32_t now, std::uint32_t accountingInterval);
// Seconds left, never below 0; kUnlimitedSeconds or more for no limit.
std::uint32_t RemainingSeconds(const SessionTime& session, std::uint32_t now);
// The bank that leaves `seconds` from `now`.
void SetTimeBankSeconds(SessionTime& session, std::uint32_t now, std::uint32_t seconds);
// "|tcexpire|" minutes as a limit in seconds: 0 and below mean none, and a
// huge value stays below the no-limit mark instead of wrapping.
std::uint32_t TimeLimitFromMinutes(std::int32_t minutes);

// The usage not yet reported, per user. Reports run one at a time: a report
// that something inside it would start again is left to the running one.
class TimeUsageQueue {
 public:
  // 0 when accepted, with the seconds the bank still holds.
  using Reporter = std::function<int(const std::wstring& user, std::int32_t seconds, std::uint32_t& remaining)>;
  using OnRemaining = std::function<void(const std::wstring& user, std::uint32_t remaining)>;

  using Entries = std::vector<std::pair<std::wstring, std::int32_t>>;
  using Accepted = std::vector<std::pair<std::wstring, std::uint32_t>>;

  void Add(const std::wstring& user, std::int32_t seconds, const Reporter& report, const OnRemaining& onRemaining);
  void ReportPending(const Reporter& report, const OnRemaining& onRemaining);
  Entries Pending() const { return m_pending; }

  // The same in steps, so that the reports themselves run while the owner's
  // lock is left: Queue adds without reporting; TakeBatch hands out what is
  // pending (false while another report runs); Report sends a batch and
  // keeps what was not accepted; FinishBatch merges that back with what came
  // meanwhile and hands on the accepted reports' remaining seconds (a report
  // that asks for another one then leaves it to the next).
  void Queue(const std::wstring& user, std::int32_t seconds);
  bool TakeBatch(Entries& batch);
  static Accepted Report(Entries& batch, const Reporter& report);
  void FinishBatch(Entries kept, const Accepted& accepted, const OnRemaining& onRemaining);

 private:
  std::vector<std::pair<std::wstring, std::int32_t>> m_pending;
  bool m_reporting = false;
};

}  // namespace client::settings
