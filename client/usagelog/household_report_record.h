// The household's one summary-report schedule, shared by every member's
// client. Each report covers the whole household's daily files, so the
// clients keep one schedule between them and one report goes out per period,
// sent by whichever client finds it due first, whoever is logged on then.
//
// The record lives beside the daily files in the shared log folder, which
// only root and the members' genuine clients enter (the suite's group; no
// member is in it): "summary-report.schedule", one line "<N|D|W> <last>
// <next>" (the frequency of the latest login of any member and the
// client-clock seconds of the last report sent and of the next one due),
// replaced whole so that a reader never sees half of one. A run claims the
// report by holding "summary-report.lock" there for as long as it runs; a
// client that dies or logs off midway lets the claim go with its process,
// and the next client to find the report due sends it.
//
// Fail safe: a record that is missing, garbled, open to others or due
// further ahead than any schedule puts it is not believed, and the client
// falls back to its member's own copy of the schedule, so a doubtful record
// can bring a second report but never lose one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/filestore/try_file_lock.h"

namespace client::usagelog {

struct ReportTimes {
  std::int32_t frequency = 0;  // kReportNone, kReportDaily or kReportWeekly
  std::int64_t last = 0;
  std::int64_t next = 0;
};

// The record's line for `times`, and the times of a line; none when the line
// is not one.
std::string FormatReportRecord(const ReportTimes& times);
std::optional<ReportTimes> ParseReportRecord(const std::string& line);

class HouseholdReportRecord {
 public:
  static constexpr const char* kRecordName = "summary-report.schedule";
  static constexpr const char* kLockName = "summary-report.lock";

  // `folder`: the shared log folder; empty: no household record (every call
  // reads nothing and writes nothing).
  explicit HouseholdReportRecord(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  bool Exists() const { return !m_folder.empty(); }
  // The record as stored; none when it is missing or cannot be believed as a
  // file (see above). Whether its next time is believable is the caller's.
  std::optional<ReportTimes> Read() const;
  // Replaces the record (group-readable and -writable); false when it could
  // not be written.
  bool Write(const ReportTimes& times) const;

  enum class ClaimState { kHeld, kBusy, kUnavailable };
  // Claims the household's run without waiting: held (for the object's
  // life), busy (another client's run holds it) or unavailable (no folder,
  // or the lock file cannot be made or opened).
  class Claim {
   public:
    ClaimState state() const { return m_state; }

   private:
    friend class HouseholdReportRecord;
    std::unique_ptr<platform::filestore::TryFileLock> m_lock;
    ClaimState m_state = ClaimState::kUnavailable;
  };
  Claim TryClaim() const;

 private:
  std::filesystem::path m_folder;
};

}  // namespace client::usagelog
