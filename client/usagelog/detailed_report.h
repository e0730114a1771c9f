// The detailed report of one member's records over a date range: a "root"
// document with one section per kind of activity and outcome, and in each
// one entry per site, program, conversation, address, post site, video or
// search term with its details and counts.
//
// Entries are found again by comparing texts and attributes directly, never
// with a query built from the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/settings/search_terms.h"
#include "client/usagelog/activity_report.h"
#include "client/usagelog/usage_record.h"
#include "platform/xml/xml_document.h"

namespace client::usagelog {

struct DetailedReportOptions {
  bool logSearchTerms = false;
  std::vector<settings::SearchTermCriterion> criteria;
  // The reason text of a category text; the category text by default.
  std::function<std::wstring(const std::wstring& category, bool blocked)> reasonText;
};

// The sections, in document order.
inline constexpr const wchar_t* kDetailedSections[] = {
    L"banned-url",   L"logged-url",      L"banned-app",    L"logged-app",    L"logged-im",    L"banned-email",
    L"logged-email", L"logged-postdata", L"logged-search", L"banned-search", L"logged-video", L"banned-video"};

// Writes the report of `records` (the period's, any order; only read) into
// the empty document and answers its root. The document declares the
// encoding UTF-16, the form it leaves in.
platform::xml::Node BuildDetailedReport(platform::xml::Document& document,
                                        const std::vector<const CUsageLogRequest*>& records,
                                        const ActivityReportInput& input, const DetailedReportOptions& options);

}  // namespace client::usagelog
