// The readers of /proc files, pid files and binary SIDs: texts that other
// processes partly choose (their names and arguments, the id maps of a user
// namespace a member made) and files in shared folders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process/machine_ids.h"
#include "platform/process/proc_text.h"
#include "platform/process/sid.h"

using namespace platform::process;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ids = ParseStatusIds(text)) {
    if (ids->groups.size() > size) std::abort();
  }
  if (auto fields = ParseStatFields(text)) {
    if (fields->state == ' ') std::abort();
  }
  const std::string name = CommandNameFromCmdline(text);
  if (name.size() > size || name.find('/') != std::string::npos) std::abort();
  if (auto value = ParseDecimal(text)) {
    if (size == 0) std::abort();
  }
  // A process's maps name files by paths the process chose.
  (void)ParseStatusTracer(text);
  (void)ParseStatStartTime(text);
  if (auto line = ParseMapsLine(text)) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (std::string_view part : {line->range, line->name}) {
      if (!part.empty() && (part.data() < begin || part.data() + part.size() > end)) std::abort();
    }
    if (line->range.find('-') == std::string_view::npos) std::abort();
  }

  if (auto map = ParseIdMap(text)) {
    if (map->empty()) std::abort();
    for (const IdExtent& extent : *map) {
      if (extent.count == 0) std::abort();
    }
    const UserNamespaceKind kind = JudgeUserNamespace(*map, 0, 65534);
    if (kind == UserNamespaceKind::kRootMade && MachineUidOf(0, *map, kind) != 0u) std::abort();
    (void)MachineUidOf(static_cast<std::uint32_t>(size), *map, kind);
  }
  if (auto sid = DecodeSid(data, size)) {
    const auto bytes = EncodeSid(*sid);
    if (bytes.size() != BinarySidLength(data) || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
    if (SidToString(*sid).substr(0, 4) != L"S-1-") std::abort();
  }
  return 0;
}
