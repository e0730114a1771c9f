#include "platform/launch/root_private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base/unique_fd.h"

namespace platform::launch {

RootFileRead ReadRootPrivateFile(const std::filesystem::path& file, std::size_t maxBytes) {
  RootFileRead read;
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    read.status = errno == ENOENT || errno == ENOTDIR ? RootFileStatus::kMissing : RootFileStatus::kUntrusted;
    return read;
  }
  read.status = RootFileStatus::kUntrusted;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) > maxBytes) {
    return read;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read;
    done += static_cast<std::size_t>(got);
  }
  read.status = RootFileStatus::kOk;
  read.bytes = std::move(bytes);
  return read;
}

bool CreateRootPrivateFile(const std::filesystem::path& file, std::string_view bytes) {
  if (::geteuid() != 0) return false;
  std::error_code ec;
  const std::filesystem::path folder = file.parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    ::chmod(folder.c_str(), 0755);
  }
  std::filesystem::path temp = file;
  temp += ".new." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  bool ok = false;
  {
    const UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    ok = ::fchown(fd.Get(), 0, 0) == 0 && ::fchmod(fd.Get(), 0600) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t wrote = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      ok = wrote > 0;
      if (ok) done += static_cast<std::size_t>(wrote);
    }
    ok = ok && ::fsync(fd.Get()) == 0;
  }
  // link() never replaces: a file already there stays, whoever made it.
  ok = ok && ::link(temp.c_str(), file.c_str()) == 0;
  ::unlink(temp.c_str());
  return ok;
}

}  // namespace platform::launch
