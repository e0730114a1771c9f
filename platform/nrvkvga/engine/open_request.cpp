#include "platform/nrvkvga/engine/open_request.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/read_file.h"
#include "platform/nrvkvga/kvg_control.h"

namespace platform::kvg {
namespace {

// The call's number and its first arguments; false when the text is not a
// call being made ("running", or "-1" outside any call).
bool ParseCall(std::string_view text, long& number, std::vector<unsigned long long>& arguments) {
  std::string line(text.substr(0, text.find('\n')));
  char* at = line.data();
  char* end = nullptr;
  number = std::strtol(at, &end, 10);
  if (end == at || number < 0) return false;
  for (at = end; arguments.size() < 6; at = end) {
    const unsigned long long value = std::strtoull(at, &end, 16);
    if (end == at) break;
    arguments.push_back(value);
  }
  return arguments.size() == 6;
}

DWORD OperationOfFlags(unsigned long long flags) {
  // Linux truncates a file opened for reading with O_TRUNC.
  const bool readOnly = (flags & O_ACCMODE) == O_RDONLY && (flags & O_TRUNC) == 0;
  return readOnly ? NrvKvg::kOpRead : NrvKvg::kOpWrite;
}

}  // namespace

DWORD OpenOperationOfSyscall(std::string_view syscallText) {
  long number = 0;
  std::vector<unsigned long long> arguments;
  if (!ParseCall(syscallText, number, arguments)) return NrvKvg::kOpWrite;
  switch (number) {
#ifdef SYS_open
    case SYS_open:
      return OperationOfFlags(arguments[1]);
#endif
    case SYS_openat:
    case SYS_open_by_handle_at:
      return OperationOfFlags(arguments[2]);
    case SYS_execve:
    case SYS_execveat:
      return NrvKvg::kOpExecute;
    default:
      // creat, openat2 (its flags lie in the caller's memory), io_uring's
      // opens, another architecture's numbers: not told for sure.
      return NrvKvg::kOpWrite;
  }
}

DWORD OpenOperationOfThread(DWORD tid) {
  const auto text = platform::ReadFileToString("/proc/" + std::to_string(tid) + "/syscall", 4096);
  return text ? OpenOperationOfSyscall(*text) : NrvKvg::kOpWrite;
}

DWORD ProcessOfThread(DWORD tid) {
  const auto text = platform::ReadFileToString("/proc/" + std::to_string(tid) + "/status", 1 << 16);
  if (!text) return 0;
  const std::size_t at = text->find("\nTgid:");
  if (at == std::string::npos) return 0;
  return static_cast<DWORD>(std::strtoul(text->c_str() + at + 6, nullptr, 10));
}

}  // namespace platform::kvg
