// The filter's lines in the core debug log. Whether logging is on is read
// once when a decision starts (DecisionLogScope) instead of once per line: a
// decision writes many lines, each of which would otherwise read the
// registry, and texts such as record dumps are only built when they will be
// written.
#pragma once

#include <string>
#include <string_view>

#include "core/service/debuglog/core_debug_log.h"

namespace core::service {

// While one lives on a thread (outermost one decides), FilterLogOn() gives
// the LogLevel state read at its start (see CoreLogLevelScope).
using DecisionLogScope = CoreLogLevelScope;

bool FilterLogOn();
// Tag "Status", the text.
void FilterLog(std::wstring_view text);
// Tag "Status", the text, ". ", the detail and ". ".
void FilterLogDetail(std::wstring_view text, std::wstring_view detail);
// The same with an ANSI detail.
void FilterLogDetailAnsi(std::wstring_view text, std::string_view detail);
// Builds the line only when it will be written.
template <typename MakeText>
void FilterLogLazy(MakeText&& make) {
  if (FilterLogOn()) FilterLog(make());
}

}  // namespace core::service
