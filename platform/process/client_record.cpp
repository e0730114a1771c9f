#include "platform/process/client_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/process/process_identity.h"

namespace platform::process {
namespace {

constexpr const char* kRecordName = "client";
constexpr std::size_t kMaxRecordBytes = 8192;

bool RootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

template <typename Number>
bool TakeNumber(std::string_view& text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  return true;
}

std::optional<ClientRecord> ParseRecord(std::string_view text) {
  ClientRecord record;
  if (!TakeNumber(text, record.pid) || !TakeNumber(text, record.startTime) ||
      !TakeNumber(text, record.listenerInode) || record.pid == 0) {
    return std::nullopt;
  }
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  record.program = std::string(text.substr(0, end));
  if (!record.program.is_absolute()) return std::nullopt;
  return record;
}

}  // namespace

std::filesystem::path ClientRecordFile(std::uint32_t uid) { return folders::UserClientFolder(uid) / kRecordName; }

bool WriteClientRecord(std::uint32_t uid, const ClientRecord& record) {
  if (::geteuid() != 0) return false;
  const std::filesystem::path folder = folders::UserClientFolder(uid);
  if (!folders::EnsurePrivateFolder(folder, 0)) return false;
  const std::string text = std::to_string(record.pid) + " " + std::to_string(record.startTime) + " " +
                           std::to_string(record.listenerInode) + "\n" + record.program.native() + "\n";
  const std::filesystem::path file = ClientRecordFile(uid);
  std::filesystem::path temp = file;
  temp += ".new";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool written = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fd.Reset();
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<ClientRecord> ReadClientRecord(std::uint32_t uid) {
  const std::filesystem::path folder = folders::UserClientFolder(uid);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !RootsAlone(st)) return std::nullopt;
  UniqueFd fd(::open(ClientRecordFile(uid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !RootsAlone(st)) return std::nullopt;
  char buffer[kMaxRecordBytes];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return ParseRecord(std::string_view(buffer, static_cast<std::size_t>(n)));
}

void RemoveClientRecord(std::uint32_t uid, std::uint32_t pid) {
  const std::optional<ClientRecord> record = ReadClientRecord(uid);
  if (record && record->pid == pid) ::unlink(ClientRecordFile(uid).c_str());
}

bool EndRecordedClient(std::uint32_t uid, std::chrono::milliseconds grace) {
  const std::optional<ClientRecord> record = ReadClientRecord(uid);
  if (!record) return true;
  const std::optional<ProcessHandle> handle = ProcessHandle::Open(record->pid);
  if (handle && handle->StartTime() == record->startTime) {
    // Signalled through a descriptor of the process, taken while it is
    // known to be the recorded one: the pid cannot have gone to another.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(record->pid), 0)));
    if (!process || handle->StartTime() != record->startTime) return false;
    // The descriptor reads as ready once the process has ended.
    pollfd ended{process.Get(), POLLIN, 0};
    const bool asked = grace.count() > 0 && ::syscall(SYS_pidfd_send_signal, process.Get(), SIGTERM, nullptr, 0) == 0;
    const bool gone = asked && ::poll(&ended, 1, static_cast<int>(grace.count())) > 0;
    if (!gone && ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return false;
    }
  }
  RemoveClientRecord(uid, record->pid);
  return true;
}

}  // namespace platform::process
