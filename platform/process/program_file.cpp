#include "platform/process/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/process/process_identity.h"

namespace platform::process {

const char* ProgramFileVerdictName(ProgramFileVerdict verdict) {
  switch (verdict) {
    case ProgramFileVerdict::kSameFile: return "the program's own file";
    case ProgramFileVerdict::kOtherFile: return "another file";
    case ProgramFileVerdict::kUnreadable: return "not readable";
  }
  return "?";
}

ProgramFileVerdict CheckProgramFile(int procFolder, const std::filesystem::path& program) {
  // Followed, the exe entry is the mapped file itself, not its path.
  struct stat running {};
  if (procFolder < 0 || ::fstatat(procFolder, "exe", &running, 0) != 0) return ProgramFileVerdict::kUnreadable;
  struct stat wanted {};
  if (program.empty() || ::stat(program.c_str(), &wanted) != 0) return ProgramFileVerdict::kOtherFile;
  if (running.st_dev != wanted.st_dev || running.st_ino != wanted.st_ino) return ProgramFileVerdict::kOtherFile;
  if (!S_ISREG(wanted.st_mode) || wanted.st_uid != 0 || (wanted.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ProgramFileVerdict::kOtherFile;
  }
  return ProgramFileVerdict::kSameFile;
}

ProgramFileVerdict CheckProgramFile(const ProcessHandle& process, const std::filesystem::path& program) {
  return CheckProgramFile(process.Folder(), program);
}

}  // namespace platform::process
