// The summary report as the web service receives it: a "summary_log"
// document with the period, the computer and, per user, the times of day,
// the most visited sites, a choice of searches, what was blocked and the
// posts of private data. The uploader adds the account attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/usagelog/summary_activity.h"
#include "platform/xml/xml_document.h"

namespace client::usagelog {

// Report frequencies as the schedule keeps them.
enum ReportFrequency : std::int32_t { kReportNone = 0, kReportDaily = 1, kReportWeekly = 2 };

inline constexpr std::size_t kMaxSummarySites = 52;
inline constexpr std::size_t kMaxSummarySearches = 25;

struct SummaryReportHeader {
  std::int32_t frequency = kReportNone;
  std::int64_t begin = 0;  // the period, epoch seconds
  std::int64_t end = 0;
  std::wstring machine;
  std::wstring language;
  std::uint32_t affiliateId = 0;
  std::optional<std::wstring> brand;  // only when the installation has one
};

// The header from the product settings: "LocalName" or the computer's name,
// the locale, the affiliate number and the brand.
SummaryReportHeader SummaryHeaderFromSettings(std::int32_t frequency, std::int64_t begin, std::int64_t end);

// "%m/%d/%y" of the local date.
std::wstring ShortReportDate(std::int64_t time);

// Writes the report into the empty document and answers its root element
// (null when the document would not take one). Cleans the users' search-term
// lists in place. `seed` drives the random choice of searches.
platform::xml::Node BuildReportXml(platform::xml::Document& document, const SummaryReportHeader& header,
                                   std::vector<UserActivity>& users, std::uint32_t seed);

}  // namespace client::usagelog
