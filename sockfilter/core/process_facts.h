// Who the filtered program is, as the decisions need it: its user and its
// program file. Read once per process by the library (sockfilter/link);
// plain values here so that the decisions can be tested without one.
#pragma once

#include <cstdint>
#include <string>

namespace sockfilter {

struct ProcessFacts {
  bool userKnown = false;  // the user's name could be read
  std::uint32_t uid = 0;
  std::string userName;
  // The program's file (/proc/self/exe) and its name after the last "/".
  std::string path;
  std::string fileName;
  // Whether the program file and its folder are root's and writable by
  // root alone: only then can its name make it one of the suite's own.
  bool rootOwnedProgram = false;

  // What the client is told the program is: there are no version
  // resources here, so the description is the file name.
  const std::string& Description() const { return fileName; }
};

// A process in which nothing is filtered: no known user, root, the machine's
// or the platform's service accounts, or one of the suite's own programs
// (by file name, and only when the file is root's).
bool IsExemptProcess(const ProcessFacts& facts);

// The suite's program names (as common/loader maps them) that mark a
// program path as the suite's own for the application report: a path that
// holds one of them is never reported.
bool IsSuiteProgramPath(std::string_view path);

}  // namespace sockfilter
