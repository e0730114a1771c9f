#include "client/usagelog/household_report_record.h"

#include <charconv>

#include "client/usagelog/summary_report_document.h"
#include "platform/filestore/file_store.h"

namespace client::usagelog {
namespace {

constexpr std::size_t kMaxRecordBytes = 64;
constexpr std::uint64_t kMaxStoredTime = 0xFFFFFFFFull;

char RecordLetter(std::int32_t frequency) {
  switch (frequency) {
    case kReportDaily: return 'D';
    case kReportWeekly: return 'W';
    default: return 'N';
  }
}

// A decimal number of at most ten digits that fits the stored 32 bits,
// followed by `end`; advances `at` past both.
bool ParseTime(const std::string& line, std::size_t& at, char end, std::int64_t& out) {
  const std::size_t stop = line.find(end, at);
  if (stop == std::string::npos || stop == at || stop - at > 10) return false;
  std::uint64_t value = 0;
  const auto [ptr, error] = std::from_chars(line.data() + at, line.data() + stop, value);
  if (error != std::errc() || ptr != line.data() + stop || value > kMaxStoredTime) return false;
  out = static_cast<std::int64_t>(value);
  at = stop + 1;
  return true;
}

}  // namespace

std::string FormatReportRecord(const ReportTimes& times) {
  const auto clamp = [](std::int64_t t) {
    return t < 0 ? 0 : static_cast<std::uint64_t>(t) > kMaxStoredTime ? kMaxStoredTime : static_cast<std::uint64_t>(t);
  };
  std::string line(1, RecordLetter(times.frequency));
  line += ' ' + std::to_string(clamp(times.last)) + ' ' + std::to_string(clamp(times.next)) + '\n';
  return line;
}

std::optional<ReportTimes> ParseReportRecord(const std::string& line) {
  if (line.size() < 2 || line[1] != ' ') return std::nullopt;
  ReportTimes times;
  switch (line[0]) {
    case 'N': times.frequency = kReportNone; break;
    case 'D': times.frequency = kReportDaily; break;
    case 'W': times.frequency = kReportWeekly; break;
    default: return std::nullopt;
  }
  std::size_t at = 2;
  if (!ParseTime(line, at, ' ', times.last) || !ParseTime(line, at, '\n', times.next) || at != line.size()) {
    return std::nullopt;
  }
  return times;
}

std::optional<ReportTimes> HouseholdReportRecord::Read() const {
  if (m_folder.empty()) return std::nullopt;
  std::string bytes;
  if (!platform::filestore::ReadGroupRecord(m_folder / kRecordName, kMaxRecordBytes, bytes)) return std::nullopt;
  return ParseReportRecord(bytes);
}

bool HouseholdReportRecord::Write(const ReportTimes& times) const {
  if (m_folder.empty()) return false;
  return platform::filestore::ReplaceFileAtomically(m_folder / kRecordName, FormatReportRecord(times), 0660);
}

HouseholdReportRecord::Claim HouseholdReportRecord::TryClaim() const {
  Claim claim;
  if (m_folder.empty()) return claim;
  claim.m_lock = std::make_unique<platform::filestore::TryFileLock>(m_folder / kLockName,
                                                                     platform::filestore::TryFileLock::Kind::kExclusive);
  if (claim.m_lock->IsHeld()) {
    claim.m_state = ClaimState::kHeld;
  } else {
    claim.m_state = claim.m_lock->WasBusy() ? ClaimState::kBusy : ClaimState::kUnavailable;
    claim.m_lock.reset();
  }
  return claim;
}

}  // namespace client::usagelog
