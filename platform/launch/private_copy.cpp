#include "platform/launch/private_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/base/unique_fd.h"

namespace platform::launch {

namespace {

bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent) {
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return {};
  std::string pattern = (parent / "run-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

platform::UniqueFd OpenRegularFile(const std::filesystem::path& file) {
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!in) return in;
  struct stat facts {};
  if (::fstat(in.Get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return platform::UniqueFd();
  return in;
}

bool CopyToNewFile(int source, const std::filesystem::path& destination) {
  platform::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) return false;
  char buffer[64 * 1024];
  bool good = true;
  for (;;) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      good = false;
      break;
    }
    if (!WriteAll(out.Get(), buffer, got)) {
      good = false;
      break;
    }
  }
  if (good && ::fsync(out.Get()) != 0) good = false;
  if (!good) ::unlink(destination.c_str());
  return good;
}

bool RemoveFile(const std::filesystem::path& file) { return ::unlink(file.c_str()) == 0; }

}  // namespace platform::launch
