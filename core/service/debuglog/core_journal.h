// The core's lines for its journal: its standard output, which systemd keeps
// for the service whatever the debug log's level. Only what a parent needs
// to read goes there (why a member is refused, why the core stops); the
// core's own workings go to the debug log (core_debug_log.h).
#pragma once

#include <string_view>

namespace core::service {

// Writes `line` and a line end to standard output at once. Any thread.
void WriteJournalLine(std::string_view line);

}  // namespace core::service
