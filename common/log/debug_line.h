// The line of the suite's two debug logs (the client's and the core's), as it
// is stored: "MM/DD/YYYY hh:mm:ss:mmm -- <level>: <text> PROCESS_ID(n)
// THREAD_ID(n)" in UTF-8, stamped with the local time and the calling
// process and thread. Each line feed is stored as CR LF, as the Windows
// product's text-mode files hold them, the line's own end included.
#pragma once

#include <string>
#include <string_view>

namespace common::log {

std::string FormatStoredDebugLine(std::wstring_view level, std::wstring_view text);

}  // namespace common::log
