#include "core/service/filter/filter_log.h"

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"

namespace core::service {
bool FilterLogOn() { return IsCoreLogLevelSet(); }

void FilterLog(std::wstring_view text) {
  if (FilterLogOn()) CCoreDebugLog::CurrentOrDropping()->LogStatus(text);
}

void FilterLogDetail(std::wstring_view text, std::wstring_view detail) {
  if (FilterLogOn()) CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(text, detail);
}

void FilterLogDetailAnsi(std::wstring_view text, std::string_view detail) {
  if (FilterLogOn()) CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(text, common::text::AnsiToWide(detail));
}

}  // namespace core::service
