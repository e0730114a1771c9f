#include "core/service/debuglog/core_journal.h"

#include <cstdio>
#include <string>

namespace core::service {

void WriteJournalLine(std::string_view line) {
  // One write for the whole line: lines of threads writing at once never mix.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace core::service
