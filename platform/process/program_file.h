// Which program a process runs, proven by the file itself.
//
// A process's exe link reads as a path, and a path proves nothing: in a
// user and mount namespace of her own a member can bind any file of hers
// (or any program of root's, python say) over an installed program's path,
// and the link of what she runs there then reads as the installed path. The
// kernel's link leads to the file the process maps, whatever its namespace
// shows, so the check compares that file's device and inode with those of
// the file the path names here, and asks that file to be one only root may
// change.
//
// Reading a process's exe link needs the right to trace it: a process that
// made itself non-dumpable is readable by root alone, and the check then
// says kUnreadable, which the caller must treat as a refusal or prove some
// other way.
#pragma once

#include <filesystem>

namespace platform::process {

class ProcessHandle;

enum class ProgramFileVerdict {
  kSameFile,   // the very file, a regular file only root may change
  kOtherFile,  // another file, or the file may be changed by others than root
  kUnreadable, // the process has ended, or this caller may not look into it
};

const char* ProgramFileVerdictName(ProgramFileVerdict verdict);

// The verdict on the process whose /proc folder is open as `procFolder`
// (a descriptor of /proc/<pid>, as ProcessHandle::Folder gives) running
// `program`. An empty `program`, or one that is not there, is kOtherFile.
ProgramFileVerdict CheckProgramFile(int procFolder, const std::filesystem::path& program);
ProgramFileVerdict CheckProgramFile(const ProcessHandle& process, const std::filesystem::path& program);

}  // namespace platform::process
