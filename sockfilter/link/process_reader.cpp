#include "sockfilter/link/process_reader.h"

#include "platform/filestore/group_folder.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/process/machine_ids.h"
#include "platform/process/own_process.h"

namespace sockfilter {

std::optional<std::uint32_t> SuiteGroupId() {
  return platform::filestore::GroupIdByName(platform::folders::kSuiteGroup);
}

bool IsGenuineSelf() {
  if (!platform::process::InMachineUserNamespace()) return false;
  const std::optional<std::uint32_t> suite = SuiteGroupId();
  if (!suite || !platform::process::OwnProcessHoldsGroup(*suite)) return false;
  return platform::process::OwnProcessUntracedOnRootCode();
}

void ReadOwnUser(ProcessFacts& facts) {
  const std::optional<std::uint32_t> uid = platform::process::OwnMachineUid();
  facts.uidKnown = uid.has_value();
  facts.uid = uid.value_or(0);
  facts.userName = uid ? platform::folders::UserName(*uid) : std::string();
}

ProcessFacts ReadProcessFacts() {
  ProcessFacts facts;
  ReadOwnUser(facts);
  facts.userKnown = !facts.userName.empty();
  if (const std::optional<std::string> path = platform::process::OwnProgramPath()) {
    facts.path = *path;
  } else {
    // A program whose file cannot be named is not known: a question about
    // "?" would decide nothing about it.
    facts.path = "?";
    facts.userKnown = false;
  }
  const std::size_t slash = facts.path.rfind('/');
  facts.fileName = slash == std::string::npos ? facts.path : facts.path.substr(slash + 1);
  facts.rootOwnedProgram = platform::process::IsRootOwnedProgram(facts.path);
  return facts;
}

}  // namespace sockfilter
