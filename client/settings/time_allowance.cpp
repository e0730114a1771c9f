#include "client/settings/time_allowance.h"

#include <algorithm>
#include <cstdlib>

#include "common/text/compare.h"

namespace client::settings {
namespace {

bool Near(std::int64_t left, std::int32_t mark) { return std::llabs(left - mark) <= kWarningWindowSeconds; }

}  // namespace

TimeCheck CheckTimeLimit(SessionTime& session, std::uint32_t now, std::uint32_t accountingInterval) {
  TimeCheck check;
  if (session.loginClock == 0) return check;
  const std::uint32_t elapsed = now - session.loginClock;
  if (elapsed >= session.timeBank) {
    check.logoutNote = kTimeBankUsedNote;
    return check;
  }
  if (elapsed >= session.timeLimit) {
    check.logoutNote = kTimeLimitReachedNote;
    return check;
  }
  const std::int64_t bankLeft = static_cast<std::int64_t>(session.timeBank) - elapsed;
  const std::int64_t limitLeft = static_cast<std::int64_t>(session.timeLimit) - elapsed;
  if (Near(bankLeft, kFirstWarningSeconds) || Near(limitLeft, kFirstWarningSeconds)) {
    if (!session.firstWarningShown) {
      session.firstWarningShown = true;
      check.warningSeconds = kFirstWarningSeconds;
    }
  } else if ((Near(bankLeft, kSecondWarningSeconds) || Near(limitLeft, kSecondWarningSeconds)) &&
             !session.secondWarningShown) {
    session.secondWarningShown = true;
    check.warningSeconds = kSecondWarningSeconds;
  }
  check.account = now - session.accountingClock >= accountingInterval;
  return check;
}

std::uint32_t RemainingSeconds(const SessionTime& session, std::uint32_t now) {
  const std::uint32_t limit = std::min({session.timeBank, kUnlimitedSeconds, session.timeLimit});
  if (limit >= kUnlimitedSeconds) return limit;
  const std::uint32_t elapsed = now - session.loginClock;
  return elapsed >= limit ? 0 : limit - elapsed;
}

void SetTimeBankSeconds(SessionTime& session, std::uint32_t now, std::uint32_t seconds) {
  const std::uint64_t bank = static_cast<std::uint64_t>(now - session.loginClock) + seconds;
  session.timeBank = static_cast<std::uint32_t>(std::min<std::uint64_t>(bank, kUnlimitedSeconds));
}

std::uint32_t TimeLimitFromMinutes(std::int32_t minutes) {
  if (minutes <= 0) return kUnlimitedSeconds;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(minutes) * 60u,
                                                            kUnlimitedSeconds));
}

void TimeUsageQueue::Queue(const std::wstring& user, std::int32_t seconds) {
  auto it = std::find_if(m_pending.begin(), m_pending.end(),
                         [&](const auto& entry) { return common::text::EqualsNoCase(entry.first, user); });
  if (it != m_pending.end())
    it->second += seconds;
  else
    m_pending.emplace_back(user, seconds);
}

void TimeUsageQueue::Add(const std::wstring& user, std::int32_t seconds, const Reporter& report,
                         const OnRemaining& onRemaining) {
  Queue(user, seconds);
  ReportPending(report, onRemaining);
}

bool TimeUsageQueue::TakeBatch(Entries& batch) {
  if (m_reporting) return false;
  m_reporting = true;
  // What a callback adds meanwhile is merged back afterwards and goes with
  // the next report.
  batch = std::move(m_pending);
  m_pending.clear();
  return true;
}

TimeUsageQueue::Accepted TimeUsageQueue::Report(Entries& batch, const Reporter& report) {
  Entries kept;
  Accepted accepted;
  for (auto& entry : batch) {
    std::uint32_t remaining = 0;
    if (report(entry.first, entry.second, remaining) == 0)
      accepted.emplace_back(entry.first, remaining);
    else
      kept.push_back(std::move(entry));
  }
  batch = std::move(kept);
  return accepted;
}

void TimeUsageQueue::FinishBatch(Entries kept, const Accepted& accepted, const OnRemaining& onRemaining) {
  for (auto& entry : m_pending) {
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const auto& k) { return common::text::EqualsNoCase(k.first, entry.first); });
    if (it != kept.end())
      it->second += entry.second;
    else
      kept.push_back(std::move(entry));
  }
  m_pending = std::move(kept);
  for (const auto& [user, remaining] : accepted) onRemaining(user, remaining);
  m_reporting = false;
}

void TimeUsageQueue::ReportPending(const Reporter& report, const OnRemaining& onRemaining) {
  Entries batch;
  if (!TakeBatch(batch)) return;
  const Accepted accepted = Report(batch, report);
  FinishBatch(std::move(batch), accepted, onRemaining);
}

}  // namespace client::settings
