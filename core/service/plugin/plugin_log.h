// The plug-in's lines in the core debug log. Each takes the log for one
// line, so a line written while the service drops the log is still safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/service/debuglog/core_debug_log.h"
#include "platform/base/win_types.h"

namespace core::service::plugin_log {

inline void Status(std::wstring_view text) {
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(text);
}

inline void Error(std::wstring_view text, DWORD code) {
  if (auto log = CCoreDebugLog::Current()) log->LogError(text, code);
}

inline void Error(std::wstring_view text, std::int32_t code) { Error(text, static_cast<DWORD>(code)); }

}  // namespace core::service::plugin_log
