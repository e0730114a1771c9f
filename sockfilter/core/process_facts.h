// Who the filtered program is, as the decisions need it: its user and its
// program file. Read once per process by the library (sockfilter/link);
// plain values here so that the decisions can be tested without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sockfilter {

struct ProcessFacts {
  // Its uid as the machine sees it (platform/process/machine_ids.h) could
  // be read: not in a user namespace of a member's making.
  bool uidKnown = false;
  bool userKnown = false;  // its user's name and its program's file could be read
  std::uint32_t uid = 0;   // as the machine sees it
  std::string userName;
  // The program's file (/proc/self/exe) and its name after the last "/".
  std::string path;
  std::string fileName;
  // Whether the program file and its folder are root's and writable by
  // root alone.
  bool rootOwnedProgram = false;
  // Whether this process holds the suite's group, nothing traces it and it
  // runs code from root's files alone: the core started it, and nothing of
  // the member's runs in it (platform/process/genuine_process.h).
  bool genuine = false;

  // What the client is told the program is: there are no version
  // resources here, so the description is the file name.
  const std::string& Description() const { return fileName; }
};

enum class ProcessStanding {
  kExempt,    // nothing of it is filtered
  kFiltered,  // its connects are decided and its traffic inspected
  kUnknown,   // who it is cannot be read: every connect is refused
};

// The system's own accounts (root, the accounts below the first ordinary
// uid and those above the last, 1000 and 60000 as Debian's login.defs sets
// them: nobody and the service manager's dynamic users among them) and the platform's service accounts are never filtered;
// nor is a genuine process of one of the suite's programs (by its name, its
// root-owned file, and what makes it genuine). A member whose name cannot
// be read is not known: not exempt, as the bare rule has it (a program could
// hide its user by running out of descriptors first), but refused; so is a
// program whose machine uid cannot be read, whatever uid it sees.
ProcessStanding StandingOf(const ProcessFacts& facts);

// Whether `uid` is one of the system's own accounts (above).
bool IsSystemAccount(std::uint32_t uid);

// Whether `fileName` names one of the suite's programs that are never
// filtered when genuine.
bool IsExemptProgramName(std::string_view fileName);

// The suite's program names (as common/loader maps them) that mark a
// program path as the suite's own for the application report: a path that
// holds one of them is never reported.
bool IsSuiteProgramPath(std::string_view path);

}  // namespace sockfilter
