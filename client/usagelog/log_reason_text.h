// The words a report shows for a usage record's category field: why the
// page was allowed or blocked, in the names of the localisation module.
#pragma once

#include <functional>
#include <string>

namespace client::usagelog {

// The words for a usage record's category field: "ovr" (string 643 with
// `flag`, else 644), "kwd" (645 with `flag`, else 644), otherwise the names
// of the mask's categories in ascending bit order joined with ", ".
// `text` gives a string of the localisation module by number (empty when
// it has none); by default the current resource module's.
std::wstring GetLogReasonText(const std::wstring& field, bool flag,
                              const std::function<std::wstring(int id)>& text = {});

}  // namespace client::usagelog
