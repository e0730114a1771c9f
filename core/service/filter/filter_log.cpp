#include "core/service/filter/filter_log.h"

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"

namespace core::service {
namespace {

thread_local int t_depth = 0;
thread_local bool t_on = false;

}  // namespace

DecisionLogScope::DecisionLogScope() : m_outermost(t_depth == 0) {
  if (m_outermost) t_on = IsCoreLogLevelSet();
  ++t_depth;
}

DecisionLogScope::~DecisionLogScope() { --t_depth; }

bool FilterLogOn() { return t_depth > 0 ? t_on : IsCoreLogLevelSet(); }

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
