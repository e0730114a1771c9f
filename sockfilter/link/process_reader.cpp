#include "sockfilter/link/process_reader.h"

#include "platform/filestore/group_folder.h"
#include "platform/folders/known_folders.h"
#include "platform/folders/log_folder.h"
#include "platform/process/own_process.h"

namespace sockfilter {

std::optional<std::uint32_t> SuiteGroupId() {
  return platform::filestore::GroupIdByName(platform::folders::kSuiteGroup);
}

bool IsGenuineSelf() {
  const std::optional<std::uint32_t> suite = SuiteGroupId();
  if (!suite || !platform::process::OwnProcessHoldsGroup(*suite)) return false;
  return platform::process::OwnProcessUntracedOnRootCode();
}

ProcessFacts ReadProcessFacts() {
  ProcessFacts facts;
  facts.uid = platform::folders::CurrentUid();
  facts.userName = platform::folders::UserName(facts.uid);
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
